/*
 * Gives names to the numbers that tie the dialog tables to the code that looks their entries up.
 * Both sides must use the same constant, and two controls of one dialog that are looked up by id
 * must not share a number.
 */
#pragma once
// Resource and control identifiers. The About box's button is IDOK, from WinTypes.h.
#include "platform/WinTypes.h"

// Dialog templates, strings, icons.
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDS_ABOUTBOX = 101;
constexpr int IDD_TERVOLT_DIALOG = 102;
constexpr int IDR_MAINFRAME = 128;

// Controls of the main window.
constexpr int IDC_CHANNEL1 = 1003;
constexpr int IDC_CHANNEL2 = 1004;
constexpr int IDC_CHANNEL3 = 1005;
constexpr int IDC_CHANNEL4 = 1006;
constexpr int IDC_CHANNEL5 = 1007;
constexpr int IDC_CHANNEL6 = 1008;
constexpr int IDC_CHANNEL7 = 1009;
constexpr int IDC_CHANNEL8 = 1010;
constexpr int IDC_CHANNEL9 = 1011;
constexpr int IDC_CHANNEL10 = 1012;
constexpr int IDC_CHANNEL11 = 1013;
constexpr int IDC_CHANNEL12 = 1014;
constexpr int IDC_CHANNEL13 = 1015;
constexpr int IDC_CHANNEL14 = 1016;
constexpr int IDC_CHANNEL15 = 1017;
constexpr int IDC_CHANNEL16 = 1018;
constexpr int IDC_ALL_ON = 1019;
constexpr int IDC_ALL_OFF = 1020;
// The channel ids stop being consecutive here. Channels 1 to 16 are channel + 1002, but 17 + 1002
// = 1019 is IDC_ALL_ON, so a loop that only adds an offset would reach the wrong control.
constexpr int IDC_CHANNEL17 = 1021;
constexpr int IDC_PORT_BUTTON = 1022;
constexpr int IDC_CHANNEL18 = 1023;
constexpr int IDC_CHANNEL19 = 1024;
constexpr int IDC_CHANNEL20 = 1025;
constexpr int IDC_CHANNEL21 = 1026;
constexpr int IDC_CHANNEL22 = 1027;
constexpr int IDC_READ_ADDRESS = 1028;
constexpr int IDC_CHANNEL23 = 1029;
constexpr int IDC_PORT_COMBO = 1030;
constexpr int IDC_ADDRESS_COMBO = 1031;
constexpr int IDC_WRITE_ADDRESS = 1032;
// From here to channel 32 the ids run without a gap again, as channel + 1009.
constexpr int IDC_CHANNEL24 = 1033;
constexpr int IDC_CHANNEL25 = 1034;
constexpr int IDC_CHANNEL26 = 1035;
constexpr int IDC_CHANNEL27 = 1036;
constexpr int IDC_CHANNEL28 = 1037;
constexpr int IDC_CHANNEL29 = 1038;
constexpr int IDC_CHANNEL30 = 1039;
constexpr int IDC_CHANNEL31 = 1040;
constexpr int IDC_CHANNEL32 = 1041;

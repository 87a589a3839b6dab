#pragma once
// Fixture texts in code page 936 as bytes, so the tests do not lean on the converter they test.
// Each macro is one literal; adjacent literals keep a following digit out of a hex escape.
// clang-format off
#define GBK_DIZHIMA "\xb5\xd8\xd6\xb7\xc2\xeb"       // 地址码
#define GBK_DI "\xb5\xda"                            // 第
#define GBK_LUMINGCHENG "\xc2\xb7\xc3\xfb\xb3\xc6"   // 路名称
#define GBK_HAO "\xba\xc5"                           // 号
#define GBK_SHUI "\xcb\xae"                          // 水
#define GBK_BENG "\xb1\xc3"                          // 泵
#define GBK_BEIYONG "\xb1\xb8\xd3\xc3"               // 备用
#define GBK_ZHAOMING "\xd5\xd5\xc3\xf7"              // 照明
#define GBK_LING "\xc1\xe3"                          // 零
#define GBK_MO "\xc4\xa9"                            // 末
// clang-format on

#define GBK_SECTION(n) "[" GBK_DIZHIMA n "]\n"
#define GBK_KEY(n) GBK_DI n GBK_LUMINGCHENG

#pragma once
// Channel captions from name.txt in the current directory: one section "地址码<address>" per
// board address, one key "第<channel>路名称" per channel. The file is read afresh for every
// lookup and never written; nothing of it is kept.
#include <cstdint>
#include <functional>
#include <string>

// Size of the buffer that receives one value, terminator included.
constexpr unsigned NAME_BUFFER_SIZE = 500;

// The path of name.txt in the current directory at the moment of the call.
std::string GetNameFilePath();

// The value under `key` in `section` of the file, or "" when the file, the section or the key
// is missing or the value is empty. Section and key are UTF-8; so is the result. At most
// NAME_BUFFER_SIZE - 1 bytes of the value in code page 936 are used, cut at a whole character.
std::string ReadNameEntry(const std::string& section, const std::string& key,
                          const std::string& filePath);

// The caption of `channel` of the board at `address` (UTF-8), or "".
std::string GetChannelName(std::uint8_t address, std::uint8_t channel);

// The same from the name file at `filePath` (programs without a window name their file).
std::string GetChannelNameFrom(const std::string& filePath, std::uint8_t address,
                               std::uint8_t channel);

// Sets the captions of channels 1 to 32, in order, for the board address that is the low
// 8 bits of `selectedIndex`, the target-address combo box's selected index (-1 for no
// selection gives 255). Every caption is set, also an empty one.
using SetCaptionFn = std::function<void(int channel, const std::string& utf8Caption)>;
void LoadChannelCaptions(int selectedIndex, const SetCaptionFn& setCaption);

#include "names/ChannelNames.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "link/BusVocabulary.h"
#include "platform/CodePage936.h"
#include "platform/PrivateProfile.h"

std::string GetNameFilePath() {
    // No length limit of our own: Linux paths are far longer than Windows' MAX_PATH.
    std::vector<char> directory(1024);
    while (getcwd(directory.data(), directory.size()) == nullptr) {
        if (errno != ERANGE) {
            // The directory cannot be named (it was removed, say). The relative name still
            // means name.txt in the current directory, not a file of the same name at "/".
            return "name.txt";
        }
        directory.resize(directory.size() * 2);
    }
    // A separator is always added and none removed: at "/" this gives "//name.txt", which
    // Linux resolves as "/name.txt".
    return std::string(directory.data()) + "/name.txt";
}

std::string ReadNameEntry(const std::string& section, const std::string& key,
                          const std::string& filePath) {
    std::vector<char> buffer(NAME_BUFFER_SIZE, '\0');
    const DWORD count =
        GetPrivateProfileStringA(Utf8ToCp936(section).c_str(), Utf8ToCp936(key).c_str(), "",
                                 buffer.data(), NAME_BUFFER_SIZE, filePath.c_str());
    if (count == 0) return {};
    return Cp936ToUtf8(std::string_view(buffer.data(), count));
}

std::string GetChannelName(std::uint8_t address, std::uint8_t channel) {
    return GetChannelNameFrom(GetNameFilePath(), address, channel);
}

std::string GetChannelNameFrom(const std::string& filePath, std::uint8_t address,
                               std::uint8_t channel) {
    char section[32];
    char key[32];
    std::snprintf(section, sizeof section, "地址码%u", static_cast<unsigned>(address));
    std::snprintf(key, sizeof key, "第%u路名称", static_cast<unsigned>(channel));
    return ReadNameEntry(section, key, filePath);
}

void LoadChannelCaptions(int selectedIndex, const SetCaptionFn& setCaption) {
    const auto address = static_cast<std::uint8_t>(selectedIndex & 0xFF);
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        setCaption(channel, GetChannelName(address, static_cast<std::uint8_t>(channel)));
    }
}

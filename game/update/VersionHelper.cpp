/*
 * Turns the three-field text, lines of key, MD5 and version with the version of the whole set
 * last, into a VersionFileModel and back, and gives a file's MD5 as hexadecimal text.
 */
#include "game/update/VersionHelper.h"

#include <string_view>
#include <vector>

#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "game/launch/Debug.h"
#include "game/launch/GameDefine.h"
#include "game/update/ResourceList.h"

std::string VersionHelper::GetMd5Val(const std::string& path) { return engine::files::md5_file_hex(path); }

void VersionHelper::ParseVersionFile(const std::optional<std::string>& txt,
                                     std::shared_ptr<VersionFileModel>& versionFile) {
    if (!txt) throw engine::NullReferenceError("ParseVersionFile: the text is absent");
    std::vector<std::string_view> lines;
    std::string_view text = *txt;
    // The piece after the last line feed is kept even when empty, so `lines` is never empty and
    // lines.back() below is valid: "a\nb" gives "a" and "b", "a\n" gives "a" and "".
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (!versionFile) versionFile = std::make_shared<VersionFileModel>();
    std::vector<std::string_view> fields;
    // Stops one short of the end: the last line is the version, not an entry.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty() || line.starts_with("Version,")) continue;
        resource_list::split_fields(line, fields);
        if (fields.size() < 3) {
            // Entries read so far stay in the model, while resVersion keeps its earlier value.
            Debug::LogError("Can not parse last update file with content " + std::string(line));
            return;
        }
        // When a key occurs twice, the later line wins.
        versionFile->files.insert_or_assign(std::string(fields[0]),
                                            VersionFileInfo(std::string(fields[1]), std::string(fields[2])));
    }
    versionFile->resVersion = std::string(lines.back());
}

std::string VersionHelper::ConvertVersionFileToString(const VersionFileModel& versionFile) {
    std::string text = "Version," + GameDefine::resVersion + "\n";
    for (const auto& [key, info] : versionFile.files) text += key + "," + info.md5() + "," + info.version() + "\n";
    text += versionFile.resVersion;
    return text;
}

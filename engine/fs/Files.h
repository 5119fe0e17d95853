#pragma once
// File facilities. Errors throw IoError whose message names the path and the system's reason.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::files {

bool exists(const std::string& path);            // a file or folder
bool is_file(const std::string& path);
bool is_directory(const std::string& path);
std::string read_text(const std::string& path);
std::vector<std::uint8_t> read_bytes(const std::string& path);
// Creates the folder and every missing parent; nothing when it exists.
void create_directories(const std::string& path);
// Whole-file atomic write: a temporary file in the same folder, written, flushed and fsynced,
// renamed over the target, then the folder fsynced. A reader sees the old or the new content.
// The folder must exist.
void write_atomic(const std::string& path, std::string_view content);
void write_atomic(const std::string& path, const std::vector<std::uint8_t>& content);
void remove(const std::string& path);            // nothing when it does not exist
// Removes the temporary files that write_atomic left beside the files `names` (plain file
// names) in `folder` when its process died mid-write; those of a running process stay.
// Returns how many it removed; a folder that cannot be listed removes nothing.
std::size_t remove_abandoned_temporaries(const std::string& folder, const std::vector<std::string>& names);
std::int64_t file_size(const std::string& path);
// The path up to (not including) its last "/", or "" when there is none.
std::string parent_of(const std::string& path);

// MD5 of a file's content, streamed through OpenSSL in large blocks.
std::vector<std::uint8_t> md5_file(const std::string& path);
// 32 lower-case hexadecimal digits.
std::string md5_file_hex(const std::string& path);
std::vector<std::uint8_t> md5_bytes(const void* data, std::size_t size);
std::string to_hex_lower(const std::vector<std::uint8_t>& bytes);

}  // namespace engine::files

// Shared by the print-job tests: payload and ZIP builders, a private system
// temporary folder, a scripted printer and a spooled-job reader.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "core/BrillFileStream.h"
#include "printing/BrillPrinters.h"
#include "tests/printing/jobs/ScriptedPrinter.h"
#include "tests/support/TestEnv.h"

namespace orvn::test {

inline std::string Int32LE(int32_t v)
{
    const auto u = static_cast<uint32_t>(v);
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                       static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
}

// N, header, data, printer JSON, with N the length of header and data.
inline std::string JobPayload(const std::string& header, const std::string& data, const std::string& printer)
{
    return Int32LE(static_cast<int32_t>(header.size() + data.size())) + header + data + printer;
}

// S_IFLNK as ZIP archives from Unix store it, whatever the platform reading them.
constexpr uint32_t kUnixSymlinkMode = 0120000;

struct ZipEntry {
    std::string Name;
    std::string Content;
    bool Symlink = false;
};

// A ZIP archive holding the entries, as bytes.
inline std::string MakeZip(const std::vector<ZipEntry>& entries)
{
    TempDir dir;
    const std::string path = dir.Str() + "/a.zip";
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    for (const ZipEntry& e : entries) {
        zip_source_t* src = zip_source_buffer(za, e.Content.data(), e.Content.size(), 0);
        const zip_int64_t index = zip_file_add(za, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0) << zip_strerror(za);
        if (e.Symlink)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(kUnixSymlinkMode | 0777) << 16);
    }
    EXPECT_EQ(zip_close(za), 0);
    return ReadFile(path);
}

// Points the system temporary folder (TMPDIR; TMP and TEMP on Windows) at a
// fresh folder for the test.
class ScopedTmp {
public:
    ScopedTmp()
    {
        const std::string path = dir_.Str();
        for (const std::string& name : TempFolderVariables()) {
            const char* old = std::getenv(name.c_str());
            old_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            SetEnvVar(name, &path);
        }
    }
    ~ScopedTmp()
    {
        for (const auto& [name, value] : old_)
            SetEnvVar(name, value ? &*value : nullptr);
    }
    const std::filesystem::path& Path() const { return dir_.Path(); }
    // Everything below the folder, as paths relative to it.
    // A listing taken while the agent is removing a job's folder can meet an
    // entry that has just gone; it is taken again rather than failing the test.
    std::vector<std::string> Listing() const
    {
        for (int attempt = 0;; ++attempt) {
            try {
                std::vector<std::string> names;
                for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path()))
                    names.push_back(std::filesystem::relative(e.path(), dir_.Path()).generic_string());
                std::sort(names.begin(), names.end());
                return names;
            } catch (const std::filesystem::filesystem_error&) {
                if (attempt == 50)
                    throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

private:
    TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

inline uint32_t ReadLE32(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return v;
}

inline uint16_t ReadLE16(const std::string& bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// The archive with the uncompressed size of entry name changed to size in its
// local and central headers: an entry that lies about what it holds.
inline std::string WithDeclaredSize(std::string zip, const std::string& name, uint32_t size)
{
    const size_t end = zip.size() - 22; // no archive comment
    EXPECT_EQ(ReadLE32(zip, end), 0x06054b50u);
    size_t at = ReadLE32(zip, end + 16);
    for (uint16_t i = 0, n = ReadLE16(zip, end + 10); i < n; ++i) {
        const uint16_t nameLength = ReadLE16(zip, at + 28);
        const size_t next = at + 46 + nameLength + ReadLE16(zip, at + 30) + ReadLE16(zip, at + 32);
        if (zip.compare(at + 46, nameLength, name) == 0) {
            const std::string le = Int32LE(static_cast<int32_t>(size));
            zip.replace(at + 24, 4, le);
            zip.replace(ReadLE32(zip, at + 42) + 22, 4, le);
        }
        at = next;
    }
    return zip;
}

// The permission bits of p itself (a link's own, not its target's).
inline unsigned ModeOf(const std::filesystem::path& p)
{
    std::error_code ec;
    return static_cast<unsigned>(std::filesystem::symlink_status(p, ec).permissions()) & 07777;
}

// ---- the private cupsd

// The file CUPS keeps of a job's first document (PreserveJobFiles).
inline std::string SpooledFile(int jobId)
{
    const char* root = std::getenv("ORVN_CUPS_ROOT");
    if (!root)
        return {};
    char name[32];
    std::snprintf(name, sizeof name, "/spool/d%05d-001", jobId);
    const std::string path = std::string(root) + name;
    for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ReadFile(path);
}

} // namespace orvn::test

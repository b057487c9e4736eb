// Image fixtures made by the tests with ImageMagick, and outside tools that
// read results back (ImageMagick's identify, poppler's pdfinfo, pdfimages and
// pdftoppm), run from argument lists.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

extern char** environ;

namespace orvn::test {

// Runs program (looked up on PATH) with args; answers its standard output,
// or fails the test when it does not end with status 0.
inline std::string RunTool(const std::string& program, const std::vector<std::string>& args)
{
    TempDir dir;
    const std::string outPath = dir.Str() + "/out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return {};
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << " failed";
    return ReadFile(outPath);
}

// ImageMagick's convert with args (the last one is the output file).
inline void MakeImage(const std::vector<std::string>& args)
{
    RunTool("convert", args);
}

// "%w %h ..." of an image file, by ImageMagick's identify (first frame when page is 0).
inline std::string Identify(const std::string& path, const std::string& format)
{
    return RunTool("identify", {"-format", format, path});
}

// A PNG whose header claims width x height pixels, with an IDAT that holds a
// few rows only: decoders that trust the header allocate the whole image.
inline std::string HugePngHeader(uint32_t width, uint32_t height)
{
    auto be = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& kind, const std::string& data) {
        const std::string body = kind + data;
        const auto crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        return be(static_cast<uint32_t>(data.size())) + body + be(crc);
    };
    std::string rows(static_cast<size_t>(width) * 3 + 1, '\0');
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
             static_cast<uLong>(rows.size()));
    packed.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be(width) + be(height) + std::string("\x08\x02\0\0\0", 5)) +
           chunk("IDAT", packed) + chunk("IEND", "");
}

// A one-page grey TIFF whose header claims width x height pixels and whose
// strip holds 16 bytes.
inline std::string HugeTiffHeader(uint32_t width, uint32_t height)
{
    std::string out("II*\0", 4);
    auto u16 = [&](uint32_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
    };
    auto u32 = [&](uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    const uint32_t entries = 9;
    const uint32_t data = 8 + 2 + entries * 12 + 4;
    u32(8);
    u16(entries);
    auto entry = [&](uint32_t tag, uint32_t type, uint32_t value) {
        u16(tag);
        u16(type);
        u32(1);
        if (type == 3) {
            u16(value);
            u16(0);
        } else {
            u32(value);
        }
    };
    entry(256, 4, width);
    entry(257, 4, height);
    entry(258, 3, 8);
    entry(259, 3, 1);
    entry(262, 3, 1);
    entry(273, 4, data);
    entry(277, 3, 1);
    entry(278, 4, height);
    entry(279, 4, 16);
    u32(0);
    out += std::string(16, '\x80');
    return out;
}

// The value of one "Key:" line of pdfinfo's output (page boxes with -box).
inline std::string PdfInfoValue(const std::string& pdf, const std::string& key, bool boxes = false)
{
    std::vector<std::string> args;
    if (boxes)
        args.push_back("-box");
    args.push_back(pdf);
    std::istringstream lines(RunTool("pdfinfo", args));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            size_t start = line.find_first_not_of(' ', key.size() + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

// The rows of "pdfimages -list" below its two header lines, split at spaces.
inline std::vector<std::vector<std::string>> PdfImages(const std::string& pdf)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(RunTool("pdfimages", {"-list", pdf}));
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
        if (n < 2)
            continue;
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;)
            row.push_back(w);
        rows.push_back(row);
    }
    return rows;
}

// Where the ink of one page lies, in points: the box of every pixel darker
// than mid-grey when the page is rendered at 72 dpi (Left, Top inclusive;
// Right, Bottom exclusive); all -1 when the page is blank.
struct TInkBox {
    int Left = -1, Top = -1, Right = -1, Bottom = -1;
    int Width = 0, Height = 0; // of the page
    bool operator==(const TInkBox& o) const
    {
        return Left == o.Left && Top == o.Top && Right == o.Right && Bottom == o.Bottom;
    }
};

inline std::ostream& operator<<(std::ostream& os, const TInkBox& b)
{
    return os << "(" << b.Left << ", " << b.Top << ", " << b.Right << ", " << b.Bottom << ") on " << b.Width << "x"
              << b.Height;
}

inline TInkBox InkBox(const std::string& pdf, int page, int dpi = 72)
{
    TempDir dir;
    const std::string base = dir.Str() + "/page";
    RunTool("pdftoppm", {"-gray", "-r", std::to_string(dpi), "-f", std::to_string(page), "-l", std::to_string(page),
                         "-singlefile", pdf, base});
    const std::string pgm = ReadFile(base + ".pgm");
    TInkBox box;
    // P5 width height maxval, then the samples.
    std::istringstream header(pgm);
    std::string magic;
    int maxval = 0;
    header >> magic >> box.Width >> box.Height >> maxval;
    const size_t start = static_cast<size_t>(header.tellg()) + 1;
    if (magic != "P5" || pgm.size() < start + static_cast<size_t>(box.Width) * box.Height) {
        ADD_FAILURE() << "pdftoppm gave no page " << page;
        return box;
    }
    for (int y = 0; y < box.Height; ++y) {
        for (int x = 0; x < box.Width; ++x) {
            if (static_cast<unsigned char>(pgm[start + static_cast<size_t>(y) * box.Width + x]) >= 128)
                continue;
            if (box.Left < 0 || x < box.Left)
                box.Left = x;
            if (box.Top < 0 || y < box.Top)
                box.Top = y;
            box.Right = std::max(box.Right, x + 1);
            box.Bottom = std::max(box.Bottom, y + 1);
        }
    }
    return box;
}

} // namespace orvn::test

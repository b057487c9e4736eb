// Image fixtures made by the tests with ImageMagick, and outside tools that
// read results back (ImageMagick's identify, poppler's pdfinfo, pdfimages and
// pdftoppm), run from argument lists.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DocumentFixtures.h"
#include "tests/support/PdfReadBack.h"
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

// One page rendered by pdftoppm: "P5" (grey) or "P6" (colour) samples.
struct TRendered {
    int Width = 0, Height = 0, Channels = 1;
    std::string Samples;
};

inline TRendered RenderPage(const std::string& pdf, int page, int dpi, bool grey)
{
    TempDir dir;
    const std::string base = dir.Str() + "/page";
    std::vector<std::string> args{"-aa", "no", "-aaVector", "no", "-r", std::to_string(dpi), "-f",
                                  std::to_string(page), "-l", std::to_string(page), "-singlefile"};
    if (grey)
        args.insert(args.begin(), "-gray");
    args.push_back(pdf);
    args.push_back(base);
    RunTool("pdftoppm", args);
    const std::string image = ReadFile(base + (grey ? ".pgm" : ".ppm"));
    TRendered out;
    std::istringstream header(image);
    std::string magic;
    int maxval = 0;
    header >> magic >> out.Width >> out.Height >> maxval;
    out.Channels = magic == "P6" ? 3 : 1;
    const size_t start = static_cast<size_t>(header.tellg()) + 1;
    const size_t size = static_cast<size_t>(out.Width) * out.Height * out.Channels;
    if ((magic != "P5" && magic != "P6") || image.size() < start + size) {
        ADD_FAILURE() << "pdftoppm gave no page " << page;
        return {};
    }
    out.Samples = image.substr(start, size);
    return out;
}

inline TInkBox InkBox(const std::string& pdf, int page)
{
    const TRendered r = RenderPage(pdf, page, 72 * kInkPixelsPerPoint, true);
    return InkBoxOfGrey(r.Width, r.Height, r.Samples);
}

// The colour at (x, y) points of a page, as 0xRRGGBB.
inline uint32_t PixelAt(const std::string& pdf, int page, int x, int y)
{
    const TRendered r = RenderPage(pdf, page, 72, false);
    if (x < 0 || y < 0 || x >= r.Width || y >= r.Height)
        return 0xFFFFFFFF;
    const auto* p = reinterpret_cast<const unsigned char*>(r.Samples.data()) + (static_cast<size_t>(y) * r.Width + x) * 3;
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

} // namespace orvn::test

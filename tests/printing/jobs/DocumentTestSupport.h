// Shared by the document tests: small PDFs made to order, and the spooled PDF
// read back as a user would see it (poppler's pdfinfo, pdftoppm, pdftotext,
// pdfimages; ghostscript to encrypt a fixture).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "printing/BrillPrinters.h"
#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/TestEnv.h"

extern char** environ;

namespace orvn::test {

// A scripted printer with one Letter paper (612 x 792 units, printable area
// Work, both turned in landscape) at Dpi; it records the orientation each
// sheet is begun in.
class TLetterPrinter : public TScriptedPrinter {
public:
    int32_t GetXDPI() override { return Dpi; }
    int32_t GetYDPI() override { return Dpi; }
    int32_t Dpi = 72;
    TRect Work{0, 0, 612, 792};
    TPrinterOrientation Orientation = poPortrait;
    std::vector<TPrinterOrientation> Sheets;

protected:
    void DoBeginPage() override { Sheets.push_back(Orientation); }
    TPrinterOrientation DoGetOrientation() override { return Orientation; }
    void DoSetOrientation(TPrinterOrientation o) override { Orientation = o; }
    int32_t DoGetPaperRect(const std::string&, TPaperRect& rect) override
    {
        if (Orientation == poLandscape || Orientation == poReverseLandscape) {
            rect.PhysicalRect = TRect{0, 0, 792, 612};
            rect.WorkRect = TRect{Work.Top, 612 - Work.Right, Work.Bottom, 612 - Work.Left};
        } else {
            rect.PhysicalRect = TRect{0, 0, 612, 792};
            rect.WorkRect = Work;
        }
        return 0;
    }
    void DoEnumPapers(TStrings& list) override { list.push_back("Letter"); }
    std::string DoGetPaperName() override { return "Letter"; }
};

// A filled box in PDF user space measured from the page's top-left corner.
struct TPdfBox {
    double Left, Top, Right, Bottom;
    // "r g b" from 0 to 1.
    std::string Colour = "0 0 0";
};

struct TPdfFixturePage {
    double Width = 612;
    double Height = 792;
    std::vector<TPdfBox> Boxes;
    // Square annotations whose appearance is a filled black box.
    std::vector<TPdfBox> Annotations;
};

// A PDF of the pages, with a correct cross-reference table.
inline std::string MakePdf(const std::vector<TPdfFixturePage>& pages)
{
    std::vector<std::string> objects(2);
    auto add = [&objects](std::string body) {
        objects.push_back(std::move(body));
        return std::to_string(objects.size()) + " 0 R";
    };
    auto number = [](double v) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << v;
        return out.str();
    };
    auto stream = [](const std::string& dictionary, const std::string& data) {
        return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "endstream";
    };
    std::string kids;
    for (const TPdfFixturePage& p : pages) {
        std::string content;
        for (const TPdfBox& b : p.Boxes)
            content += b.Colour + " rg " + number(b.Left) + " " + number(p.Height - b.Bottom) + " " +
                       number(b.Right - b.Left) + " " + number(b.Bottom - b.Top) + " re f\n";
        std::string annots;
        for (const TPdfBox& a : p.Annotations) {
            const std::string w = number(a.Right - a.Left);
            const std::string h = number(a.Bottom - a.Top);
            const std::string look = add(stream("/Type /XObject /Subtype /Form /BBox [0 0 " + w + " " + h + "]",
                                                "0 0 0 rg 0 0 " + w + " " + h + " re f\n"));
            annots += add("<< /Type /Annot /Subtype /Square /Rect [" + number(a.Left) + " " +
                          number(p.Height - a.Bottom) + " " + number(a.Right) + " " + number(p.Height - a.Top) +
                          "] /F 4 /AP << /N " + look + " >> >>") +
                      " ";
        }
        const std::string contents = add(stream("", content));
        kids += add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(p.Width) + " " + number(p.Height) +
                    "] /Resources << >> /Contents " + contents + (annots.empty() ? "" : " /Annots [" + annots + "]") +
                    " >>") +
                " ";
    }
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Runs a tool from an argument list; its exit code (-1 when it could not
// run or took longer than a minute) and what it wrote to standard output.
struct TToolRun {
    int Code = -1;
    std::string Out;
};

inline TToolRun RunCaptured(const std::vector<std::string>& args)
{
    TToolRun run;
    TempDir dir;
    const std::string outPath = dir.Str() + "/out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    for (int waited = 0; waited < 600; ++waited) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            run.Out = ReadFile(outPath);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return run;
}

// The fixture encrypted with a user password (ghostscript's PDF writer).
inline std::string EncryptPdf(const std::string& pdf, const std::string& password)
{
    TempDir dir;
    const std::string in = dir.Str() + "/in.pdf";
    const std::string out = dir.Str() + "/out.pdf";
    WriteFile(in, pdf);
    const TToolRun run = RunCaptured({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                      "-sOwnerPassword=owner-" + password, "-sUserPassword=" + password,
                                      "-dEncryptionR=3", "-dKeyLength=128", "-sOutputFile=" + out, in});
    EXPECT_EQ(0, run.Code) << "ghostscript could not encrypt the fixture";
    return ReadFile(out);
}

struct TPdfPageInfo {
    // MediaBox width and height in points.
    double Width = 0;
    double Height = 0;
};

// Page count and page sizes from pdfinfo.
inline std::vector<TPdfPageInfo> PdfPages(const std::string& path)
{
    std::vector<TPdfPageInfo> pages;
    const TToolRun run = RunCaptured({"/usr/bin/pdfinfo", "-f", "1", "-l", "9999", "-box", path});
    EXPECT_EQ(0, run.Code) << "pdfinfo (poppler-utils) could not read " << path;
    std::istringstream in(run.Out);
    in.imbue(std::locale::classic());
    for (std::string line; std::getline(in, line);) {
        // "Page    1 MediaBox:     0.00     0.00   612.00   792.00"
        if (line.rfind("Page", 0) != 0 || line.find("MediaBox:") == std::string::npos)
            continue;
        std::istringstream box(line.substr(line.find(':') + 1));
        box.imbue(std::locale::classic());
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        box >> x0 >> y0 >> x1 >> y1;
        pages.push_back({x1 - x0, y1 - y0});
    }
    return pages;
}

// The box (left, top, right, bottom) of the pixels darker than 128 on a page
// rendered at dpi (points at 72); all zero when the page has no ink.
struct TInk {
    TRect Box;
    int Width = 0;
    int Height = 0;
    std::vector<unsigned char> Grey;
    int At(int x, int y) const { return Grey[static_cast<size_t>(y) * static_cast<size_t>(Width) + x]; }
};

inline TInk InkOf(const std::string& path, int page, int dpi = 72)
{
    TInk ink;
    TempDir dir;
    const std::string out = dir.Str() + "/p";
    const TToolRun run = RunCaptured({"/usr/bin/pdftoppm", "-r", std::to_string(dpi), "-gray", "-f",
                                      std::to_string(page), "-l", std::to_string(page), "-singlefile", path, out});
    EXPECT_EQ(0, run.Code) << "pdftoppm could not render page " << page;
    const std::string pgm = ReadFile(out + ".pgm");
    std::istringstream in(pgm);
    std::string magic;
    int maxValue = 0;
    in >> magic >> ink.Width >> ink.Height >> maxValue;
    in.get();
    const size_t size = static_cast<size_t>(ink.Width) * static_cast<size_t>(ink.Height);
    ink.Grey.resize(size);
    in.read(reinterpret_cast<char*>(ink.Grey.data()), static_cast<std::streamsize>(size));
    TRect box{ink.Width, ink.Height, -1, -1};
    for (int y = 0; y < ink.Height; ++y)
        for (int x = 0; x < ink.Width; ++x)
            if (ink.At(x, y) < 128) {
                box.Left = std::min(box.Left, x);
                box.Top = std::min(box.Top, y);
                box.Right = std::max(box.Right, x + 1);
                box.Bottom = std::max(box.Bottom, y + 1);
            }
    ink.Box = box.Right < 0 ? TRect{} : box;
    return ink;
}

// The words of a page with their boxes in points, from pdftotext -bbox.
struct TWord {
    std::string Text;
    double XMin, YMin, XMax, YMax;
};

inline std::vector<std::vector<TWord>> PdfWords(const std::string& path)
{
    std::vector<std::vector<TWord>> pages;
    const TToolRun run = RunCaptured({"/usr/bin/pdftotext", "-bbox", path, "-"});
    EXPECT_EQ(0, run.Code) << "pdftotext could not read " << path;
    std::istringstream in(run.Out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("<page ") != std::string::npos) {
            pages.emplace_back();
            continue;
        }
        const size_t at = line.find("<word ");
        if (at == std::string::npos || pages.empty())
            continue;
        auto attr = [&](const char* name) {
            const size_t p = line.find(std::string(name) + "=\"");
            double v = 0;
            if (p != std::string::npos)
                std::from_chars(line.data() + p + std::strlen(name) + 2, line.data() + line.size(), v);
            return v;
        };
        const size_t open = line.find('>', at);
        const size_t close = line.find("</word>", open);
        pages.back().push_back({line.substr(open + 1, close - open - 1), attr("xMin"), attr("yMin"), attr("xMax"),
                                attr("yMax")});
    }
    return pages;
}

// x-ppi of every image of the document, from pdfimages -list.
inline std::vector<int> PdfImageResolutions(const std::string& path)
{
    std::vector<int> ppi;
    const TToolRun run = RunCaptured({"/usr/bin/pdfimages", "-list", path});
    EXPECT_EQ(0, run.Code) << "pdfimages could not read " << path;
    std::istringstream in(run.Out);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream cols(line);
        std::vector<std::string> c;
        for (std::string v; cols >> v;)
            c.push_back(v);
        // page num type width height color comp bpc enc interp object ID x-ppi y-ppi size ratio
        if (c.size() >= 14)
            ppi.push_back(std::atoi(c[12].c_str()));
    }
    return ppi;
}

} // namespace orvn::test

// A stand-in for the PDF library (pdf.dll) with the entry points the agent
// binds. It reads the page boxes of simple uncompressed PDF files, draws each
// rendered page as a black rectangle filling the rectangle it is given, and
// appends one line per call to the file ORVN_PDF_STANDIN_LOG names:
//   open <bytes> <password or -> | pages <n> | render <page> <x> <y> <w> <h> <rotate> <flags> | close
// The real library does not cross-build here.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct TDocument {
    std::vector<std::pair<double, double>> Pages;
};

struct TPage {
    TDocument* Document;
    int Index;
};

unsigned long g_lastError = 0;

void Log(const std::string& line)
{
    const char* path = std::getenv("ORVN_PDF_STANDIN_LOG");
    if (!path || !*path)
        return;
    if (FILE* f = std::fopen(path, "ab")) {
        std::fputs((line + "\n").c_str(), f);
        std::fclose(f);
    }
}

// The /MediaBox of every page object, in the order the file holds them.
std::vector<std::pair<double, double>> ReadPages(const std::string& text)
{
    std::vector<std::pair<double, double>> pages;
    for (size_t at = text.find("/Type /Page"); at != std::string::npos; at = text.find("/Type /Page", at + 1)) {
        if (at + 11 < text.size() && text[at + 11] == 's')
            continue;
        const size_t begin = text.rfind("obj", at);
        const size_t end = text.find("endobj", at);
        const size_t box = text.find("/MediaBox", begin == std::string::npos ? 0 : begin);
        double x0 = 0, y0 = 0, x1 = 612, y1 = 792;
        if (box != std::string::npos && box < end)
            std::sscanf(text.c_str() + box, "/MediaBox [%lf %lf %lf %lf]", &x0, &y0, &x1, &y1);
        pages.emplace_back(x1 - x0, y1 - y0);
    }
    return pages;
}

} // namespace

extern "C" {

__declspec(dllexport) void FPDF_InitLibrary() {}

__declspec(dllexport) void* FPDF_LoadMemDocument(const void* data, int size, const char* password)
{
    Log("open " + std::to_string(size) + " " + (password ? password : "-"));
    const std::string text(static_cast<const char*>(data), static_cast<size_t>(size > 0 ? size : 0));
    if (text.rfind("%PDF-", 0) != 0) {
        g_lastError = 3;
        return nullptr;
    }
    if (text.find("/Encrypt") != std::string::npos && (!password || std::string(password) != "secret")) {
        g_lastError = 4;
        return nullptr;
    }
    auto* document = new TDocument;
    document->Pages = ReadPages(text);
    g_lastError = 0;
    return document;
}

__declspec(dllexport) void FPDF_CloseDocument(void* document)
{
    Log("close");
    delete static_cast<TDocument*>(document);
}

__declspec(dllexport) int FPDF_GetPageCount(void* document)
{
    const int n = static_cast<int>(static_cast<TDocument*>(document)->Pages.size());
    Log("pages " + std::to_string(n));
    return n;
}

__declspec(dllexport) int FPDF_GetPageSizeByIndex(void* document, int index, double* width, double* height)
{
    const auto& pages = static_cast<TDocument*>(document)->Pages;
    if (index < 0 || static_cast<size_t>(index) >= pages.size())
        return 0;
    *width = pages[static_cast<size_t>(index)].first;
    *height = pages[static_cast<size_t>(index)].second;
    return 1;
}

__declspec(dllexport) void* FPDF_LoadPage(void* document, int index)
{
    auto* doc = static_cast<TDocument*>(document);
    if (index < 0 || static_cast<size_t>(index) >= doc->Pages.size()) {
        g_lastError = 6;
        return nullptr;
    }
    return new TPage{doc, index};
}

__declspec(dllexport) void FPDF_ClosePage(void* page)
{
    delete static_cast<TPage*>(page);
}

__declspec(dllexport) void FPDF_RenderPage(HDC dc, void* page, int x, int y, int width, int height, int rotate,
                                           int flags)
{
    Log("render " + std::to_string(static_cast<TPage*>(page)->Index) + " " + std::to_string(x) + " " +
        std::to_string(y) + " " + std::to_string(width) + " " + std::to_string(height) + " " +
        std::to_string(rotate) + " " + std::to_string(flags));
    const RECT rect{x, y, x + width, y + height};
    const HBRUSH brush = ::CreateSolidBrush(RGB(0, 0, 0));
    ::FillRect(dc, &rect, brush);
    ::DeleteObject(brush);
}

__declspec(dllexport) unsigned long FPDF_GetLastError()
{
    return g_lastError;
}

} // extern "C"

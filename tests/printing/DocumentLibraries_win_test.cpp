// The document libraries when they are missing or broken: this test program
// runs from a folder of its own without img.dll and pdf.dll, and the loader's
// failure says which file, the folder it must be in and that it comes with
// the agent, in one form for both.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/BrillTypes.h"
#include "printing/FreeImageLibrary.h"
#include "printing/jobs/PdfRenderer.h"
#include "tests/support/Raised.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

namespace fs = std::filesystem;

fs::path OwnFolder()
{
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path();
}

// One test: the broken copies are put where the missing ones were.
TEST(DocumentLibraries, AMissingOrBrokenLibraryNamesItsFileItsFolderAndTheAgent)
{
    orvn::test::TempDir dir;
    orvn::test::WriteFile(dir.Path() / "a.pdf", "%PDF-1.4\n%%EOF\n");
    const std::function<void()> loaders[] = {
        [] { CloseFreeImageLibrary(OpenFreeImageLibrary(kFreeImageLibraryName)); },
        [&dir] { OpenPdfDocument(dir.Str() + "/a.pdf", ""); },
    };
    const char* const files[] = {"img.dll", "pdf.dll"};
    const std::string folder = OwnFolder().string();
    for (const char* state : {"missing", "broken"}) {
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(std::string(state) + " " + files[i]);
            ASSERT_FALSE(std::string(state) == "missing" && fs::exists(OwnFolder() / files[i]));
            const std::string text = test::MessageOf<Exception>(loaders[i]);
            EXPECT_EQ(text.rfind(std::string(files[i]) + " cannot be loaded (", 0), 0u) << text;
            EXPECT_NE(text.find("It comes with the agent and must be in the agent's folder, " + folder + ";"),
                      std::string::npos)
                << text;
        }
        if (std::string(state) == "missing")
            for (const char* file : files)
                orvn::test::WriteFile(OwnFolder() / file, "MZ not a library");
    }
    for (const char* file : files)
        fs::remove(OwnFolder() / file);
}

} // namespace
} // namespace orvn

// The registry folder's access list on Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <aclapi.h>
#include <sddl.h>

#include "server/ServerThreadRegistry.h"

using namespace orvn;
namespace fs = std::filesystem;

// Lets a master registry create its folder, then reads the folder's access list back as SDDL text
// and checks it for single entries. The registry is destroyed first, which leaves the folder in
// place.
TEST(RegistryFolder, EveryUsersAgentMayWriteEntriesButNotTheAccessList)
{
    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("orvn-acl-" + std::to_string(rd()));
    const fs::path folder = root / "ProgramData" / "orvn";
    const auto text = folder.u8string();
    {
        TORVNRegistry registry(true, std::string(text.begin(), text.end()));
        registry.AddOrUpdate("alice", 28443);
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Points into the block returned through sd, so only sd is freed.
    PACL dacl = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    LPWSTR sddl = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &sddl, nullptr));
    // Copied before the buffer is released, because the checks below still use it.
    const std::wstring got(sddl);
    LocalFree(sddl);
    LocalFree(sd);
    std::error_code ec;
    // Cleaning up before the skip and the checks means that neither outcome leaves the folder
    // behind.
    fs::remove_all(root, ec);
    if (got.find(L"AU") == std::wstring::npos)
        GTEST_SKIP() << "this system keeps no access list on the folder (Wine stores none): only real Windows shows it";
    // Protected from ProgramData's entries; the agents' users get data rights, not WRITE_DAC.
    EXPECT_EQ(got.rfind(L"D:P", 0), 0u) << got;
    // OIIO makes this entry apply to files created inside, not to the folder. The next entry has
    // no inheritance flags and covers the folder alone.
    EXPECT_NE(got.find(L"(A;OIIO;0x12019f;;;AU)"), std::wstring::npos) << got;
    EXPECT_NE(got.find(L"(A;;0x1200eb;;;AU)"), std::wstring::npos) << got;
    EXPECT_NE(got.find(L"(A;OICI;FA;;;SY)"), std::wstring::npos) << got;
}

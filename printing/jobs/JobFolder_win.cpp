/*
 * Creates and checks job and temporary folders through the Win32 API, converting UTF-8 paths to
 * wide strings at each call. A TJobFolder settles its root once in the constructor; CreateFile
 * then builds the folders of a name one level at a time below it and hands back a C runtime
 * descriptor. Failures raise with the system's text, except where a function reports them through
 * its result.
 */
#include "printing/jobs/JobFolder.h"

#include <fcntl.h>
#include <io.h>

#include "core/BrillTypes.h"
#include "core/BrillUtils.h"
#include "core/WinText.h"

namespace orvn {

namespace {

// A folder of our own: there, a folder, and not a link or junction to elsewhere.
bool IsRealFolder(const std::wstring& path)
{
    // The attributes are those of a link itself and not of its target, which is why the reparse
    // flag can tell the two apart.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::wstring Join(const std::wstring& folder, const std::string& name)
{
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/')
        path.push_back(L'\\');
    // Names use '/' between folders; each becomes a backslash, so "a/b.txt" under C:\jobs gives
    // C:\jobs\a\b.txt.
    for (wchar_t c : Utf8ToWide(name))
        path.push_back(c == L'/' ? L'\\' : c);
    return path;
}

} // namespace

std::string SystemTempFolder()
{
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    // On success n is the length without the closing null; a larger n is the size the buffer would
    // have needed, and then the buffer holds no path to use.
    if (n == 0 || n > MAX_PATH + 1)
        throw Exception("Cannot find the temporary folder: " + LastErrorText());
    std::string temp = WideToUtf8(std::wstring_view(buffer, n));
    if (temp.empty() || (temp.back() != '\\' && temp.back() != '/'))
        temp.push_back('\\');
    return temp;
}

bool MakePrivateFolder(const std::string& path, std::string& error)
{
    // The user's temporary folder is the user's alone; what is made in it
    // inherits that.
    if (::CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr))
        return true;
    error = LastErrorText();
    return false;
}

std::string MakeConversionFolder()
{
    const std::string path = SystemTempFolder() + GenerateTempFileName("pfg");
    std::string error;
    if (!MakePrivateFolder(path, error))
        throw Exception(error);
    return path;
}

int64_t FreeDiskBytes(const std::string& path)
{
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(Utf8ToWide(path).c_str(), &available, nullptr, nullptr))
        return -1;
    // The first figure returned honours the user's quota, unlike the volume's total free space. It
    // is unsigned, so it is capped to stay clear of -1 and other negative values.
    return available.QuadPart >= static_cast<ULONGLONG>(INT64_MAX) ? INT64_MAX
                                                                   : static_cast<int64_t>(available.QuadPart);
}

bool PlainFileSize(const std::string& path, int64_t& size)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined;
    // high 1 and low 0 give 4294967296. On failure size is left untouched.
    size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return true;
}

struct TJobFolder::TImpl {
    std::wstring Root;
};

TJobFolder::TJobFolder(const std::string& path, bool remake) : impl_(std::make_unique<TImpl>())
{
    impl_->Root = Utf8ToWide(path);
    if (::GetFileAttributesW(impl_->Root.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // Saved at once, because later calls may overwrite the last error. Only a missing folder
        // is made again; a refused access, for example, raises even with remake.
        const DWORD error = ::GetLastError();
        if (!remake || (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND))
            throw Exception("Cannot open the job folder " + path + ": " + Win32ErrorText(error));
        // Someone else may have made the folder since the check above; that is accepted here, and
        // the test below decides whether it is a real one.
        if (!::CreateDirectoryW(impl_->Root.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            throw Exception("Cannot create the job folder " + path + ": " + LastErrorText());
    }
    if (!IsRealFolder(impl_->Root))
        throw Exception("The job folder " + path + " is not the agent's own");
}

// Defined here because deleting impl_ needs the complete TImpl.
TJobFolder::~TJobFolder() = default;

int TJobFolder::CreateFile(const std::string& name)
{
    std::wstring folder = impl_->Root;
    size_t start = 0;
    size_t slash;
    // For "a/b/c.txt" this makes and checks a, then a\b, and leaves c.txt as the leaf. Each level
    // is checked before the next is made, so nothing is created beyond a link found there. A name
    // without '/' skips the loop.
    while ((slash = name.find('/', start)) != std::string::npos) {
        folder = Join(folder, name.substr(start, slash - start));
        if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            throw Exception("Cannot write " + name + ": " + LastErrorText());
        if (!IsRealFolder(folder))
            throw Exception("Cannot write " + name + ": " + Win32ErrorText(ERROR_DIRECTORY));
        start = slash + 1;
    }
    const std::wstring leaf = Join(folder, name.substr(start));
    // An earlier file has to go first, or CREATE_NEW below would refuse the name.
    if (!::DeleteFileW(leaf.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        throw Exception("Cannot write " + name + ": " + LastErrorText());
    // CREATE_NEW fails on anything already there, a link included.
    HANDLE file = ::CreateFileW(leaf.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw Exception("Cannot write " + name + ": " + LastErrorText());
    // From here the descriptor owns the handle, and closing it closes both; only when this fails
    // must the handle be closed separately.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(file);
        throw Exception("Cannot write " + name + ": " + ErrnoMessage(errno));
    }
    return fd;
}

void TJobFolder::Remove(const std::string& name)
{
    ::DeleteFileW(Join(impl_->Root, name).c_str());
}

} // namespace orvn

// Test support: every test gets its own HOME and agent folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Desktop.h"
#include "core/MainThread.h"

namespace orvn::test {

// A fresh temporary folder, removed again at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& Path() const { return path_; }
    std::string Str() const; // UTF-8

private:
    std::filesystem::path path_;
};

// Points HOME (on Windows USERPROFILE, LOCALAPPDATA, APPDATA, TEMP and TMP)
// at a fresh folder for the duration of the test and restores it.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::filesystem::path& Path() const { return dir_.Path(); }
    // $HOME/.brillane/orvn/ (%LOCALAPPDATA%\.brillane\orvn\)
    std::filesystem::path AgentDir() const;

private:
    struct TSaved {
        std::string Name;
        std::string Value;
        bool Had = false;
    };
    TempDir dir_;
    std::vector<TSaved> saved_;
};

// Runs fn as an unprivileged test user ("nobody") in a child process when
// this one runs as root, after giving tree to that user; otherwise runs fn
// here. Answers fn's result (0..255), or -1 when the child could not run it.
int RunAsTestUser(const std::filesystem::path& tree, const std::function<int()>& fn);

// Sets an environment variable (value), or removes it (nullptr), where the C
// runtime and the system both read it.
void SetEnvVar(const std::string& name, const std::string* value);
// The variables that name the system's temporary folder.
std::vector<std::string> TempFolderVariables();

std::string ReadFile(const std::filesystem::path& path);
// Only the digits 0-9 and A-F (an empty text counts).
bool IsUpperHex(const std::string& s);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// True when a Secret Service is reachable on the session bus (the test script
// starts one); tests that need it fail with a clear message when it is not.
bool SecretServiceAvailable();

} // namespace orvn::test

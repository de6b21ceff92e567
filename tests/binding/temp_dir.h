// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// A fresh directory under /tmp per test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace binding::testing {

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/zr_binding_XXXXXX";
        const char* made = mkdtemp(tmpl);
        path_ = made ? made : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace binding::testing

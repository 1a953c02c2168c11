// Signed test installers for the update tests on POSIX: two certificate authorities made on the
// fly with OpenSSL, code-signing certificates under the build's signer name and under another,
// a TLS certificate for 127.0.0.1, and a small Windows program (mingw-w64) signed with
// osslsigncode. Made once per test program, in a temporary folder of its own.
//
// Files, by name: root.crt and other_root.crt (the authorities), tls.crt / tls.key (issued by
// root for 127.0.0.1), program.exe (unsigned), good.exe (signed under the build's signer name
// by root), stranger.exe (signed under "Someone Else" by root).
#pragma once

#include <string>

#include "test_support.h"

namespace trovalen::test {

class SigningFixture {
public:
    static const SigningFixture& get();
    // False where openssl, osslsigncode or the mingw-w64 compiler is missing; why() says what
    // failed.
    bool ok() const { return _ok; }
    const std::string& why() const { return _why; }
    std::string str(const std::string& name) const { return _dir.str(name); }
    std::string bytes(const std::string& name) const { return read_file(_dir.path() / name); }

private:
    SigningFixture();
    bool make();

    TempDir _dir;
    bool _ok = false;
    std::string _why;
};

}  // namespace trovalen::test

// Skips the running test when the fixture cannot be made here.
#define NEED_SIGNING_FIXTURE()                                         \
    if (!::trovalen::test::SigningFixture::get().ok()) {               \
        GTEST_SKIP() << "cannot make signed test programs: "           \
                     << ::trovalen::test::SigningFixture::get().why(); \
    }

/*
 * Builds a small certificate hierarchy and signed Windows programs by running command-line tools
 * in one temporary folder. The first call of get() does all the work in the constructor and later
 * calls return the same object, so tests share its files and must leave them unchanged. The steps
 * of make() hand files to each other by name, and what the tools print gathers in _why.
 */
#include "signing_fixture_posix.h"

#include <vector>

#include "core/update/updater.h"
#include "platform/process.h"

namespace trovalen::test {

namespace {

// A program that cannot be started replaces the text gathered so far, while one that runs adds its
// output even on success. So _why may hold text when ok() is true.
bool run(const std::string& program, const std::vector<std::string>& arguments,
         std::string& output) {
    platform::ProcessResult result;
    if (platform::run_process(program, arguments, result)) {
        output = program + " could not be started";
        return false;
    }
    output += result.output;
    return result.exit_code == 0;
}

}  // namespace

const SigningFixture& SigningFixture::get() {
    static const SigningFixture fixture;
    return fixture;
}

SigningFixture::SigningFixture() {
    _ok = make();
}

bool SigningFixture::make() {
    write_file(_dir.path() / "ca.cnf",
               "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Test Root\n"
               "[ext]\nbasicConstraints = critical, CA:true\n"
               "keyUsage = critical, keyCertSign, cRLSign\n"
               "subjectKeyIdentifier = hash\n");
    // One file serves two commands: openssl req takes the subject from [dn], and openssl x509
    // takes [ext] when it signs. leaf() looks the file up as its own name plus ".cnf", so the two
    // names must agree.
    const auto leaf_config = [&](const std::string& file, const std::string& name,
                                 const std::string& extensions) {
        write_file(_dir.path() / file,
                   "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + name +
                       "\n[ext]\nbasicConstraints = critical, CA:false\n" + extensions +
                       "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n");
    };
    leaf_config("signer.cnf", INSTALLER_SIGNER,
                "keyUsage = critical, digitalSignature\nextendedKeyUsage = codeSigning\n");
    leaf_config("stranger.cnf", "Someone Else",
                "keyUsage = critical, digitalSignature\nextendedKeyUsage = codeSigning\n");
    leaf_config("tls.cnf", "127.0.0.1",
                "keyUsage = critical, digitalSignature, keyEncipherment\n"
                "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1\n");
    // Both authorities are made from ca.cnf and so have the same subject name; only their keys
    // tell them apart.
    const auto ca = [&](const std::string& name) {
        return run(
            "openssl",
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(name + ".key"), "-out",
             str(name + ".crt"), "-days", "2", "-config", str("ca.cnf"), "-extensions", "ext"},
            _why);
    };
    const auto leaf = [&](const std::string& name, const std::string& issuer) {
        return run("openssl",
                   {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(name + ".key"), "-out",
                    str(name + ".csr"), "-config", str(name + ".cnf")},
                   _why) &&
               run("openssl",
                   {"x509", "-req", "-in", str(name + ".csr"), "-CA", str(issuer + ".crt"),
                    "-CAkey", str(issuer + ".key"), "-CAcreateserial", "-out", str(name + ".crt"),
                    "-days", "2", "-extfile", str(name + ".cnf"), "-extensions", "ext"},
                   _why);
    };
    const auto sign = [&](const std::string& signer, const std::string& out) {
        return run("osslsigncode",
                   {"sign", "-certs", str(signer + ".crt"), "-key", str(signer + ".key"), "-in",
                    str("program.exe"), "-out", str(out)},
                   _why);
    };
    write_file(_dir.path() / "program.c", "int main(void) { return 0; }\n");
    // The order matters: a leaf needs its authority's key, and signing needs both the program and
    // the signer's certificate. The chain stops at the first failure. The stranger certificate has
    // the same issuer and usages as the signer's, so the subject name is what sets it apart.
    return run("x86_64-w64-mingw32-gcc", {"-s", "-o", str("program.exe"), str("program.c")},
               _why) &&
           ca("root") && ca("other_root") && leaf("signer", "root") && leaf("stranger", "root") &&
           leaf("tls", "root") && sign("signer", "good.exe") && sign("stranger", "stranger.exe");
}

}  // namespace trovalen::test

// Code-signature checks on POSIX systems: osslsigncode checks the signature and its chain; the
// signer's name is then read from the signature itself with libcrypto, never from the text
// osslsigncode prints, whose escaping a certificate's subject can imitate.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/posix/common.h"
#include "platform/process.h"
#include "platform/signature.h"

namespace trovalen::platform {

using posix::errc;
using posix::next_line;

namespace {

// No code signature comes near this; a larger one is no signature this program accepts.
constexpr std::uint64_t MAX_SIGNATURE_BYTES = 4u << 20;

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct CertificatesFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// The signature's bytes as osslsigncode extracts them (DER), through a private folder of
// their own; empty when the file holds no signature.
std::string extract_signature(const std::string& verifier, const std::string& file) {
    std::string folder;
    if (create_private_temp_dir("Trovalen_signature_", folder)) {
        return {};
    }
    const std::string out = join_path(folder, "signature.der");
    std::string bytes;
    ProcessResult result;
    if (!run_process(verifier, {"extract-signature", "-in", file, "-out", out}, result) &&
        result.exit_code == 0) {
        (void)read_regular_file(out, bytes, MAX_SIGNATURE_BYTES, false);
    }
    remove_quietly(out);
    (void)remove_empty_directory(folder);
    return bytes;
}

std::optional<std::string> subject_common_name(const X509_NAME* subject) {
    if (subject == nullptr) {
        return std::nullopt;
    }
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, at) >= 0) {
        return std::nullopt;  // none, or several: no one name to compare
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) {
        return std::nullopt;
    }
    std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    // A NUL inside would let a longer name compare as a shorter one in other tools.
    if (name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return name;
}

std::optional<std::string> signature_signer_name(std::string_view der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS7, Pkcs7Free> signature(
        d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
    if (!signature || !PKCS7_type_is_signed(signature.get())) {
        return std::nullopt;
    }
    // An Authenticode signature has exactly one signer; its certificate is the one its
    // signer information names by issuer and serial number.
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(signature.get());
    if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) {
        return std::nullopt;
    }
    std::unique_ptr<STACK_OF(X509), CertificatesFree> signers(
        PKCS7_get0_signers(signature.get(), nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) != 1) {
        return std::nullopt;
    }
    return subject_common_name(X509_get_subject_name(sk_X509_value(signers.get(), 0)));
}

}  // namespace

std::error_code verify_code_signature(const std::string& file, const std::string& expected_signer,
                                      std::string& detail, const SignatureOptions& options) {
    detail.clear();
    if (expected_signer.empty()) {
        detail = "no expected signer is set";
        return errc(std::errc::invalid_argument);
    }
    // By absolute path, so that no program of the same name earlier on PATH is asked, and with
    // the certificate authorities named explicitly rather than whatever the tool defaults to.
    const std::string verifier =
        options.verifier.empty() ? TROVALEN_OSSLSIGNCODE : options.verifier;
    const std::string ca_file =
        options.ca_file.empty() ? TROVALEN_CODE_SIGNING_CA_FILE : options.ca_file;
    if (!is_absolute_path(verifier) || !is_absolute_path(ca_file)) {
        detail = "the verifier and its certificate file must be named by absolute paths";
        return errc(std::errc::invalid_argument);
    }
    ProcessResult result;
    if (std::error_code ec =
            run_process(verifier, {"verify", "-in", file, "-CAfile", ca_file}, result)) {
        detail = "osslsigncode could not be started: " + ec.message();
        return ec;
    }
    // Only the verdict is read from the report: "Signature verification:", and the signs of a
    // file changed after signing (a digest that differs, a signature no longer at the end).
    bool verified = false;
    bool failed = false;
    bool changed = false;
    for (std::string_view rest(result.output); !rest.empty();) {
        const std::string_view line = trim(next_line(rest));
        if (line.starts_with("Signature verification:")) {
            const std::string_view verdict = trim(line.substr(23));
            (verdict == "ok" ? verified : failed) = true;
        } else if (line.starts_with("Calculated message digest") &&
                   line.find("MISMATCH") != std::string_view::npos) {
            changed = true;
        } else if (line.find("signature not at the end of the file") != std::string_view::npos) {
            changed = true;
        }
    }
    const std::string signature = extract_signature(verifier, file);
    if (result.exit_code != 0 || !verified || failed) {
        detail = changed ? "the signature does not match the file's content (it was changed "
                           "after it was signed)"
                 : !signature.empty() ? "the signature is not valid or not trusted"
                                      : "the file is not signed";
        return errc(std::errc::permission_denied);
    }
    const std::optional<std::string> signer = signature_signer_name(signature);
    if (!signer) {
        detail =
            "the signer's certificate does not name exactly one signer (one CN), so it is "
            "not \"" +
            expected_signer + "\"";
        return errc(std::errc::permission_denied);
    }
    if (*signer != expected_signer) {
        detail = "signed by \"" + *signer + "\", not by \"" + expected_signer + "\"";
        return errc(std::errc::permission_denied);
    }
    detail = "signed by \"" + *signer + "\"";
    return {};
}

}  // namespace trovalen::platform

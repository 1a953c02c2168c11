// Code-signature checks on POSIX systems, through osslsigncode.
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

// The value of the one CN attribute of an OpenSSL one-line name ("/O=Maker/CN=Maker Ltd").
// A name with no CN or with several has none.
std::optional<std::string> common_name(std::string_view subject) {
    constexpr std::string_view KEY = "/CN=";
    const std::size_t at = subject.find(KEY);
    if (at == std::string_view::npos || subject.find(KEY, at + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view value = subject.substr(at + KEY.size());
    // The value runs to the next "/KEY=" attribute.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '/')
            continue;
        std::size_t j = i + 1;
        while (j < value.size() &&
               (std::isalnum(static_cast<unsigned char>(value[j])) || value[j] == '.')) {
            ++j;
        }
        if (j > i + 1 && j < value.size() && value[j] == '=') {
            value = value.substr(0, i);
            break;
        }
    }
    return std::string(value);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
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
    // The signer of the primary signature is the first subject after "Signer's certificate:";
    // the chain check against the system's trusted roots shows in "Signature verification:".
    std::optional<std::string> signer;
    bool in_signer_block = false;
    bool verified = false;
    bool failed = false;
    for (std::string_view rest(result.output); !rest.empty();) {
        const std::string_view line = trim(next_line(rest));
        if (line == "Signer's certificate:") {
            in_signer_block = !signer.has_value();
        } else if (in_signer_block && line.starts_with("Subject:")) {
            signer = common_name(trim(line.substr(8)));
            if (!signer)
                signer = std::string();
            in_signer_block = false;
        } else if (line.starts_with("Signature verification:")) {
            const std::string_view verdict = trim(line.substr(23));
            (verdict == "ok" ? verified : failed) = true;
        }
    }
    if (result.exit_code != 0 || !verified || failed) {
        detail = signer ? "the signature is not valid or not trusted" : "the file is not signed";
        return errc(std::errc::permission_denied);
    }
    if (!signer || *signer != expected_signer) {
        detail = "signed by \"" + signer.value_or("") + "\", not by \"" + expected_signer + "\"";
        return errc(std::errc::permission_denied);
    }
    detail = "signed by \"" + *signer + "\"";
    return {};
}

}  // namespace trovalen::platform

// Code-signature checks on Windows, through WinVerifyTrust.
#include "platform/win/common.h"
// The headers below need windows.h, which common.h brings, first.
#include <softpub.h>
#include <wintrust.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/signature.h"

namespace trovalen::platform {

using win::narrow;
using win::system_path;
using win::win_error;

// Gives an empty error code only for a file whose signature, chain and signer all pass, and puts a
// sentence for the user in detail on each way out. The checks run in that order, and the first to
// fail decides the error.
std::error_code verify_code_signature(const std::string& file, const std::string& expected_signer,
                                      std::string& detail, const SignatureOptions&) {
    detail.clear();
    // When no certificate can be read the signer below stays empty, and an empty expected name
    // would equal it. Nothing needs closing yet at this return.
    if (expected_signer.empty()) {
        detail = "No expected signer is set, so no signature can be accepted.";
        return std::make_error_code(std::errc::permission_denied);
    }
    // The trust structures hold only pointers into this string, so it must live until the closing
    // call at the end.
    const std::wstring path = system_path(file);
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof(file_info);
    file_info.pcwszFilePath = path.c_str();
    WINTRUST_DATA trust{};
    trust.cbStruct = sizeof(trust);
    trust.dwUIChoice = WTD_UI_NONE;
    trust.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &file_info;
    // Verifying leaves state open behind hWVTStateData; the signer is read from it, and the
    // closing call frees it.
    trust.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);

    std::error_code error;
    if (verdict != ERROR_SUCCESS) {
        error = win_error(static_cast<DWORD>(verdict));
        detail = "The file's signature is not valid: " + error.message();
    } else {
        // The signer is read from the chain WinVerifyTrust has just checked, not from the file
        // again, so the name belongs to the certificate that was trusted.
        std::string signer;
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(trust.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer_data =
            provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        // Element 0 is the signer's own certificate; the issuers follow it.
        if (signer_data && signer_data->csCertChain > 0 && signer_data->pasCertChain &&
            signer_data->pasCertChain[0].pCert) {
            PCCERT_CONTEXT certificate = signer_data->pasCertChain[0].pCert;
            // The length counts the closing null: for "Acme" it is 5, so five characters are
            // reserved and the trim below leaves 4. Untrimmed, the name would never equal the
            // expected one.
            const DWORD length = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                                    nullptr, nullptr, 0);
            std::wstring name(length, L'\0');
            CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(),
                               length);
            name.resize(wcsnlen(name.c_str(), name.size()));
            signer = narrow(name);
        }
        // Faults that a chain WinVerifyTrust accepts never has on Windows; some implementations
        // (Wine's) accept such chains all the same, so they are refused here as well.
        constexpr DWORD UNTRUSTED = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                                    CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                                    CERT_TRUST_IS_EXPLICIT_DISTRUST;
        // A signer or chain context that cannot be read counts as a fault too.
        const bool chain_faulty =
            !signer_data || !signer_data->pChainContext ||
            (signer_data->pChainContext->TrustStatus.dwErrorStatus & UNTRUSTED) != 0;
        if (chain_faulty) {
            detail =
                "The signature of \"" + signer + "\" does not lead to a trusted root certificate.";
            error = win_error(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
        } else if (signer != expected_signer) {
            // The whole name must match, case included: "Acme Ltd" does not pass for "ACME Ltd".
            detail =
                "The file is signed by \"" + signer + "\", not by \"" + expected_signer + "\".";
            error = std::make_error_code(std::errc::permission_denied);
        } else {
            detail = "Signed by \"" + signer + "\".";
        }
    }
    // Reached after a failed verdict as well. The provider data is invalid from here on, but the
    // name has already been copied into detail.
    trust.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
    return error;
}

}  // namespace trovalen::platform

// Code-signature checks on Windows, through WinVerifyTrust.
#include "platform/win/common.h"
// The headers below need windows.h, which common.h brings, first.
#include <softpub.h>
#include <wintrust.h>

#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/signature.h"

namespace trovalen::platform {

using win::narrow;
using win::system_path;
using win::win_error;

namespace {

// The value of the one CN attribute of a certificate's subject, read from the decoded name
// itself: no display form, which falls back on other attributes when there is no CN. A subject
// with no CN or with several has none.
std::optional<std::string> subject_common_name(PCCERT_CONTEXT certificate) {
    CERT_NAME_INFO* name = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_NAME,
                             certificate->pCertInfo->Subject.pbData,
                             certificate->pCertInfo->Subject.cbData, CRYPT_DECODE_ALLOC_FLAG,
                             nullptr, &name, &size) ||
        name == nullptr) {
        return std::nullopt;
    }
    const CERT_RDN_ATTR* found = nullptr;
    int count = 0;
    for (DWORD i = 0; i < name->cRDN; ++i) {
        const CERT_RDN& rdn = name->rgRDN[i];
        for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
            if (rdn.rgRDNAttr[j].pszObjId != nullptr &&
                std::strcmp(rdn.rgRDNAttr[j].pszObjId, szOID_COMMON_NAME) == 0) {
                found = &rdn.rgRDNAttr[j];
                ++count;
            }
        }
    }
    std::optional<std::string> value;
    if (count == 1) {
        const DWORD length = CertRDNValueToStrW(
            found->dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&found->Value), nullptr, 0);
        std::wstring text(length, L'\0');
        if (length > 0) {
            CertRDNValueToStrW(found->dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&found->Value),
                               text.data(), length);
        }
        // The count holds the closing NUL; a NUL before it would let a longer name pass as a
        // shorter one.
        if (!text.empty() && text.back() == L'\0') {
            text.pop_back();
        }
        if (text.find(L'\0') == std::wstring::npos) {
            value = narrow(text);
        }
    }
    LocalFree(name);
    return value;
}

}  // namespace

std::error_code verify_code_signature(const std::string& file, const std::string& expected_signer,
                                      std::string& detail, const SignatureOptions&) {
    detail.clear();
    if (expected_signer.empty()) {
        detail = "No expected signer is set, so no signature can be accepted.";
        return std::make_error_code(std::errc::permission_denied);
    }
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
    trust.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);

    std::error_code error;
    if (verdict != ERROR_SUCCESS) {
        error = win_error(static_cast<DWORD>(verdict));
        // A file changed after signing, bytes appended included, fails its digest; that is told
        // apart from a file that carries no signature at all.
        if (verdict == TRUST_E_BAD_DIGEST) {
            detail =
                "The signature does not match the file's content (it was changed after it "
                "was signed).";
        } else if (verdict == TRUST_E_NOSIGNATURE || verdict == TRUST_E_SUBJECT_FORM_UNKNOWN) {
            detail = "The file is not signed.";
        } else {
            detail = "The file's signature is not valid: " + error.message();
        }
    } else {
        // The signer is read from the chain WinVerifyTrust has just checked, not from the file
        // again, so the name belongs to the certificate that was trusted.
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(trust.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer_data =
            provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        std::optional<std::string> signer;
        if (signer_data && signer_data->csCertChain > 0 && signer_data->pasCertChain &&
            signer_data->pasCertChain[0].pCert) {
            signer = subject_common_name(signer_data->pasCertChain[0].pCert);
        }
        // Faults that a chain WinVerifyTrust accepts never has on Windows; some implementations
        // (Wine's) accept such chains all the same, so they are refused here as well.
        constexpr DWORD UNTRUSTED = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                                    CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                                    CERT_TRUST_IS_EXPLICIT_DISTRUST;
        const bool chain_faulty =
            !signer_data || !signer_data->pChainContext ||
            (signer_data->pChainContext->TrustStatus.dwErrorStatus & UNTRUSTED) != 0;
        if (chain_faulty) {
            detail = "The signature of \"" + signer.value_or("") +
                     "\" does not lead to a trusted root certificate.";
            error = win_error(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
        } else if (!signer) {
            detail =
                "The signer's certificate does not name exactly one signer (one CN), so it "
                "is not \"" +
                expected_signer + "\".";
            error = std::make_error_code(std::errc::permission_denied);
        } else if (*signer != expected_signer) {
            detail =
                "The file is signed by \"" + *signer + "\", not by \"" + expected_signer + "\".";
            error = std::make_error_code(std::errc::permission_denied);
        } else {
            detail = "Signed by \"" + *signer + "\".";
        }
    }
    trust.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
    return error;
}

}  // namespace trovalen::platform

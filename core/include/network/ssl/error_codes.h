#pragma once

// Codes of the errors of TLS, certificates and certificate stores. Most are
// facility 3 (network transport); the protocol extension of a certificate is
// reported as a file-format error of facility 4, and a time or memory BIO
// failure as the transport's general 0x30002.

#include <cstdint>

namespace Network {

// A certificate time that cannot be read; a memory BIO that failed; a TLS
// connection that cannot be made; a hand-over record that cannot be read.
inline constexpr uint32_t ErrorSslGeneral = 0x30002;
// No URI was given, or a PEM file held nothing OpenSSL could read.
inline constexpr uint32_t ErrorCertificateNoData = 0x303E9;
// No BIO could be made over a file.
inline constexpr uint32_t ErrorCertificateNoBio = 0x303EB;
// Certificate bytes to install do not decode.
inline constexpr uint32_t ErrorCertificateDecode = 0x303EC;
// A private key was asked of a certificate that has none.
inline constexpr uint32_t ErrorCertificateNoPrivateKey = 0x303F0;
// A certificate could not be exported (or the format is unknown).
inline constexpr uint32_t ErrorCertificateExport = 0x303F5;
// A certificate could not be copied.
inline constexpr uint32_t ErrorCertificateCopy = 0x303F6;
// A certificate folder was asked for on a scheme other than "file".
inline constexpr uint32_t ErrorCertificateFolderScheme = 0x303F8;
// A certificate folder's directory does not exist.
inline constexpr uint32_t ErrorCertificateFolderMissing = 0x303F9;
// A certificate folder's directory could not be made.
inline constexpr uint32_t ErrorCertificateFolderCreate = 0x303FA;
// A key type that neither side of the key-type table knows.
inline constexpr uint32_t ErrorKeyType = 0x303FC;
// A private key that encodes to nothing.
inline constexpr uint32_t ErrorKeyEncode = 0x303FD;
// A malformed URI, a location that cannot be used, a file that cannot be made.
inline constexpr uint32_t ErrorBadLocation = 0x30406;
// One entry of OpenSSL's error queue, or the whole queue as one text.
inline constexpr uint32_t ErrorSsl = 0x30411;
// A TLS failure that names the server the client asked for.
inline constexpr uint32_t ErrorSslServerName = 0x30412;
// The server side of a TLS handshake failed.
inline constexpr uint32_t ErrorSslAccept = 0x30413;
// A TLS socket's own certificate could not be obtained or used.
inline constexpr uint32_t ErrorSslCertificate = 0x3041B;
// A TLS socket's private key could not be used.
inline constexpr uint32_t ErrorSslPrivateKey = 0x3041C;
// A TLS socket's private key does not match its certificate.
inline constexpr uint32_t ErrorSslKeyMismatch = 0x3041D;
// Traced: the peer's certificate did not verify (a check accepted it).
inline constexpr uint32_t TraceSslVerifyResult = 0x30408;
// A certificate file could not be written.
inline constexpr uint32_t ErrorWriteCertificate = 0x307D1;
// A private key could not be written.
inline constexpr uint32_t ErrorWritePrivateKey = 0x307D2;
// A certificate lacks the extension that names its protocol.
inline constexpr uint32_t ErrorCertificateExtensions = 0x40014;

}  // namespace Network

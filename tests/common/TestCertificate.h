/*
 * Builds a throwaway P-256 certificate and key in PEM for loopback TLS tests. make signs the
 * certificate with its own key, names itself as issuer and marks itself a CA. It then serialises
 * both through toPem, which writes into an in-memory BIO.
 */
#pragma once

// A self-signed certificate for 127.0.0.1 and localhost, made at test time (OpenSSL), in PEM.
// It is its own CA, so a client that is given it as CA file trusts the server that presents it.

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

struct TestCertificate {
    QByteArray certPem;
    QByteArray keyPem;

    static TestCertificate make()
    {
        TestCertificate out;
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Version value 2 means an X.509 v3 certificate, which the extensions below require.
        X509_set_version(cert, 2);
        // Valid from a minute ago, to absorb small clock differences, until one hour from now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate is both issuer and subject, so the subject key identifier hash comes
        // from its own public key.
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                  std::pair{NID_subject_key_identifier, "hash"}}) {
            X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            // X509_add_ext keeps its own copy, so the extension made on each pass is freed here.
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        out.certPem = toPem([&](BIO *b) { PEM_write_bio_X509(b, cert); });
        out.keyPem = toPem([&](BIO *b) {
            PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
        });
        X509_free(cert);
        EVP_PKEY_free(key);
        return out;
    }

private:
    template <typename F>
    static QByteArray toPem(F write)
    {
        BIO *b = BIO_new(BIO_s_mem());
        write(b);
        char *data = nullptr;
        // The pointer refers to the BIO's own buffer, so the bytes are copied into the QByteArray
        // before BIO_free releases them.
        const long n = BIO_get_mem_data(b, &data);
        QByteArray pem(data, n);
        BIO_free(b);
        return pem;
    }
};

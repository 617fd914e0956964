// A private directory server for tests: a slapd instance in a temporary folder,
// listening only on a local socket (ldapi) in that folder, with the schema and
// data given as LDIF files. Stopped and removed when the object goes.
#pragma once

#include <string>
#include <sys/types.h>

namespace testsupport {

class SlapdFixture {
public:
    // suffix: the database's naming context, e.g. "dc=test,dc=local".
    // schemaLdif: a cn=schema,cn=config entry of our own attributes.
    // dataLdif: entries loaded online (ldapmodify -a) after the start, so overlays see them.
    // tcp: also listen on a free loopback port (plain LDAP, no TLS).
    SlapdFixture(const std::string& suffix, const std::string& schemaLdif, const std::string& dataLdif,
                 bool tcp = false);
    ~SlapdFixture();
    SlapdFixture(const SlapdFixture&) = delete;
    SlapdFixture& operator=(const SlapdFixture&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // "ldapi://%2F...%2Fldapi".
    const std::string& uri() const { return uri_; }
    const std::string& folder() const { return folder_; }
    // "ldap://127.0.0.1:<port>" when asked for, else empty.
    const std::string& tcpUri() const { return tcpUri_; }
    // Runs an ldap-utils program (ldapsearch, ldapmodify) with -Q -Y EXTERNAL -H uri.
    int Tool(const std::string& program, const std::string& arguments, std::string* output = nullptr) const;

private:
    bool Start(const std::string& suffix, const std::string& schemaLdif, const std::string& dataLdif,
               bool tcp);
    void Stop();

    std::string folder_;
    std::string uri_;
    std::string tcpUri_;
    std::string error_;
    pid_t pid_ = -1;
};

} // namespace testsupport

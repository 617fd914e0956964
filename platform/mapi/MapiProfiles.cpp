// Initialisation and profiles: the profile administration, the message-service
// administration of one profile and its sections, kept in one file per profile.
#include "platform/mapi/MapiObjects.h"
#include "platform/mapi/MapiSession.h"
#include "platform/mapi/StoreFiles.h"

#include "platform/base/Guid.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <new>
#include <sstream>
#include <unistd.h>

namespace platform::mapi {
namespace {

// Counts the MAPIInitialize calls of the current thread that MAPIUninitialize has not yet undone.
// MAPIAdminProfiles and MAPILogonEx refuse to work while it is zero, so a thread that uses them
// has to initialise itself, whatever other threads have done. The objects handed out from there
// don't look at the counter again.
thread_local int t_initialized = 0;

// The one service name that CreateMsgService accepts and that ProfileTarget looks for; both
// compare it exactly, case included.
const char kService[] = "MSEMS";

// The guid is used as its 16 raw bytes and turned to hex, which is the same form of key that
// OpenProfileSection builds from a caller's uid, so both reach the same section.
std::string GlobalSection() {
    return Hex(std::string(pbGlobalProfileSectionGuid, 16));
}

// The uid holds raw bytes. Its hex form is the key of the service's own section in ProfileData,
// and that is the link between a service and its settings.
struct Service {
    std::string uid; // 16 bytes
    std::wstring name, display;
};

// One profile as its file holds it: the services and the sections' values.
struct ProfileData {
    std::vector<Service> services;
    std::map<std::string, PropBag> sections; // by the hex of the section's uid
};

// The hex of the name serves as the file name, so a slash or dot in a profile name can't lead to
// another folder. The name "ab" becomes the file "6162". Names that differ just in case are
// different profiles.
std::string ProfilePath(const std::string& name) {
    return EnsureMachineFolder("mapi/profiles") + "/" + Hex(name);
}

// Turns a value into one word without blanks, because LoadProfile splits its lines at white space.
// Numbers go through their decimal text: 42 becomes "42" and then "3432". The type isn't written
// here; Decode takes it from the tag stored beside the value.
std::string Encode(const Prop& prop) {
    switch (PROP_TYPE(prop.tag)) {
    case PT_UNICODE:
        return Hex(ToUtf8(prop.text));
    case PT_STRING8:
    case PT_BINARY:
        return Hex(prop.bytes);
    default:
        return Hex(std::to_string(prop.number));
    }
}

// The reverse of Encode for text, bytes and the integer types listed. It returns false on bad hex,
// on a number that can't be parsed and on other property types, and LoadProfile then gives up the
// whole profile.
bool Decode(ULONG tag, const std::string& hex, Prop& prop) {
    std::string bytes;
    if (!FromHex(hex, bytes))
        return false;
    prop = Prop();
    prop.tag = tag;
    switch (PROP_TYPE(tag)) {
    case PT_UNICODE:
        prop.text = FromUtf8(bytes);
        return true;
    case PT_STRING8:
    case PT_BINARY:
        prop.bytes = bytes;
        return true;
    case PT_I2:
    case PT_LONG:
    case PT_BOOLEAN:
    case PT_I8:
        // std::stoll throws on text without a number and on values beyond 64 bits; both must end
        // as a failed decode rather than leave through a COM method.
        try {
            prop.number = std::stoll(bytes);
        } catch (...) {
            return false;
        }
        return true;
    default:
        return false;
    }
}

// Reads one record per line, "service uid name display" or "prop section tag value". An empty file
// is a valid profile without services, which is what CreateProfile leaves behind. After a false
// return the data may be partly filled and must not be saved.
bool LoadProfile(const std::string& name, ProfileData& data) {
    data = ProfileData();
    std::ifstream in(ProfilePath(name));
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        // Words missing at the end of a line stay empty, as the last one does for a service
        // without a display name.
        std::string kind, a, b, c;
        words >> kind >> a >> b >> c;
        // Lines of another kind are skipped without an error, and since SaveProfile writes from
        // the data alone, they are gone after the next save.
        if (kind == "service") {
            Service service;
            std::string name8, display8;
            if (!FromHex(a, service.uid) || !FromHex(b, name8) || !FromHex(c, display8))
                return false;
            service.name = FromUtf8(name8);
            service.display = FromUtf8(display8);
            data.services.push_back(service);
        } else if (kind == "prop") {
            Prop prop;
            ULONG tag = ULONG(std::strtoul(b.c_str(), nullptr, 16));
            if (!Decode(tag, c, prop))
                return false;
            // The section word stays in hex, since that is the map's key; a section comes into
            // being with its first value.
            data.sections[a].Set(prop);
        }
    }
    return true;
}

// Rewrites the whole file from the data, so callers load the profile first and change that copy. A
// section without values produces no line and is absent after the next load.
bool SaveProfile(const std::string& name, const ProfileData& data) {
    std::ostringstream out;
    for (const Service& s : data.services)
        out << "service " << Hex(s.uid) << " " << Hex(ToUtf8(s.name)) << " " << Hex(ToUtf8(s.display))
            << "\n";
    for (const auto& section : data.sections)
        for (const Prop& prop : section.second.All()) {
            // Eight hex digits and the terminator need nine characters. LoadProfile reads the tag
            // back in base 16.
            char tag[16];
            std::snprintf(tag, sizeof tag, "%08X", unsigned(prop.tag));
            out << "prop " << section.first << " " << tag << " " << Encode(prop) << "\n";
        }
    return WriteFileAtomic(ProfilePath(name), out.str());
}

// A profile name or password as given: wide with MAPI_UNICODE, else 8-bit.
bool TextArg(LPTSTR text, ULONG flags, std::string& out) {
    if (!text)
        return false;
    // The flag alone decides how the pointer is read, so a caller that passes wide text without
    // MAPI_UNICODE has it taken as bytes.
    if (flags & MAPI_UNICODE)
        out = ToUtf8(text);
    else
        out = reinterpret_cast<const char*>(text);
    return true;
}

// Tests for the file's presence and says nothing about its content, which LoadProfile may still
// reject.
bool ProfileExists(const std::string& name) {
    return ::access(ProfilePath(name).c_str(), F_OK) == 0;
}

// A section opened from a profile. It works on its own copy of the values, so changes stay in this
// object until SaveChanges puts them into the file, and later changes to the file don't show up
// here.
class ProfSect : public PropObject<IProfSect> {
public:
    ProfSect(std::string profile, std::string section, PropBag bag, bool writable)
        : profile_(std::move(profile)), section_(std::move(section)), writable_(writable) {
        bag_ = std::move(bag);
    }
    HRESULT STDMETHODCALLTYPE SetProps(ULONG count, LPSPropValue values,
                                       LPSPropProblemArray* problems) override {
        // Without MAPI_MODIFY at the opening both the change and the save are refused, so a caller
        // learns of it at the first SetProps.
        if (!writable_)
            return MAPI_E_NO_ACCESS;
        return PropObject::SetProps(count, values, problems);
    }
    HRESULT STDMETHODCALLTYPE SaveChanges(ULONG) override {
        StoreAccess access;
        if (!writable_)
            return MAPI_E_NO_ACCESS;
        // The profile is read afresh so that services and other sections changed since the opening
        // are kept. This section is replaced as a whole: of two objects open on it, the one saved
        // last wins.
        ProfileData data;
        if (!LoadProfile(profile_, data))
            return MAPI_E_NOT_FOUND;
        data.sections[section_] = bag_;
        return SaveProfile(profile_, data) ? S_OK : MAPI_E_CALL_FAILED;
    }

protected:
    bool Accepts(REFIID iid) const override { return iid == IID_IProfSect || PropObject::Accepts(iid); }

private:
    std::string profile_, section_;
    bool writable_;
};

// Keeps nothing but the profile's name. Its methods load the file, work on that copy and, where
// they change something, save it before they return. Two objects on one profile therefore see each
// other's changes, and once the profile is deleted the calls end in MAPI_E_NOT_FOUND.
class ServiceAdmin : public MapiObject<IMsgServiceAdmin> {
public:
    explicit ServiceAdmin(std::string profile) : profile_(std::move(profile)) {}

    HRESULT STDMETHODCALLTYPE GetMsgServiceTable(ULONG, IMAPITable** table) override {
        StoreAccess access;
        if (!table)
            return MAPI_E_INVALID_PARAMETER;
        *table = nullptr;
        ProfileData data;
        if (!LoadProfile(profile_, data))
            return MAPI_E_NOT_FOUND;
        std::vector<PropBag> rows;
        for (const Service& s : data.services) {
            PropBag row;
            row.SetText(PR_SERVICE_NAME_W, s.name);
            row.SetText(PR_DISPLAY_NAME_W, s.display);
            // This is the uid a caller takes from the table to name the service in
            // ConfigureMsgService.
            row.SetBinary(PR_SERVICE_UID, s.uid);
            rows.push_back(row);
        }
        return MakeTable(std::move(rows), table);
    }
    HRESULT STDMETHODCALLTYPE CreateMsgService(LPTSTR service, LPTSTR display, ULONG_PTR,
                                               ULONG flags) override {
        StoreAccess access;
        std::string name, shown;
        if (!TextArg(service, flags, name))
            return MAPI_E_INVALID_PARAMETER;
        // The display name is optional; a null one leaves an empty text.
        if (display)
            TextArg(display, flags, shown);
        if (name != kService)
            return MAPI_E_NOT_FOUND;
        ProfileData data;
        if (!LoadProfile(profile_, data))
            return MAPI_E_NOT_FOUND;
        // A new uid per call keeps services of the same name apart. A second call adds a second
        // service, while ProfileTarget goes by the first one in the file.
        GUID uid;
        CoCreateGuid(&uid);
        Service s{std::string(reinterpret_cast<const char*>(&uid), sizeof uid), FromUtf8(name),
                  FromUtf8(shown)};
        data.services.push_back(s);
        // The connection flags of the service live in the profile's global section.
        PropBag& global = data.sections[GlobalSection()];
        // Flags already set, by an earlier service or through OpenProfileSection, are left as they
        // are.
        if (!global.Has(PR_PROFILE_CONNECT_FLAGS))
            global.SetLong(PR_PROFILE_CONNECT_FLAGS, 0);
        return SaveProfile(profile_, data) ? S_OK : MAPI_E_CALL_FAILED;
    }
    HRESULT STDMETHODCALLTYPE ConfigureMsgService(LPMAPIUID uid, ULONG_PTR, ULONG, ULONG count,
                                                  LPSPropValue values) override {
        StoreAccess access;
        if (!uid || (count > 0 && !values))
            return MAPI_E_INVALID_PARAMETER;
        ProfileData data;
        if (!LoadProfile(profile_, data))
            return MAPI_E_NOT_FOUND;
        std::string key(reinterpret_cast<const char*>(uid->ab), 16);
        bool known = false;
        // The uid must belong to a service of this profile; otherwise the values would land in a
        // section that no service refers to.
        for (const Service& s : data.services)
            known = known || s.uid == key;
        if (!known)
            return MAPI_E_NOT_FOUND;
        PropBag& section = data.sections[Hex(key)];
        // The values go into the loaded copy, so when one of them fails, the return before
        // SaveProfile leaves the file without any value of this call.
        for (ULONG i = 0; i < count; ++i) {
            HRESULT hr = section.Set(values[i]);
            if (FAILED(hr))
                return hr;
        }
        return SaveProfile(profile_, data) ? S_OK : MAPI_E_CALL_FAILED;
    }
    HRESULT STDMETHODCALLTYPE OpenProfileSection(LPMAPIUID uid, LPCIID, ULONG flags,
                                                 IProfSect** out) override {
        StoreAccess access;
        if (!uid || !out)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        ProfileData data;
        if (!LoadProfile(profile_, data))
            return MAPI_E_NOT_FOUND;
        std::string section = Hex(std::string(reinterpret_cast<const char*>(uid->ab), 16));
        // A uid without stored values opens as an empty section; the entry made by the lookup
        // exists in this loaded copy alone. The file gains the section when a writable object is
        // saved.
        auto* object =
            new (std::nothrow) ProfSect(profile_, section, data.sections[section], flags & MAPI_MODIFY);
        if (!object)
            return MAPI_E_NOT_ENOUGH_MEMORY;
        *out = object;
        return S_OK;
    }

protected:
    bool Accepts(REFIID iid) const override {
        return iid == IID_IMsgServiceAdmin || MapiObject::Accepts(iid);
    }

private:
    std::string profile_;
};

class ProfAdmin : public MapiObject<IProfAdmin> {
public:
    HRESULT STDMETHODCALLTYPE CreateProfile(LPTSTR name, LPTSTR, ULONG_PTR, ULONG flags) override {
        StoreAccess access;
        std::string profile;
        if (!TextArg(name, flags, profile) || profile.empty())
            return MAPI_E_INVALID_PARAMETER;
        // O_EXCL makes the test for an existing profile and the creation one step, so of two
        // callers with the same name one gets EEXIST. The file stays empty, which LoadProfile
        // reads as a profile without services.
        int fd = ::open(ProfilePath(profile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kPrivateFileMode);
        if (fd < 0)
            return errno == EEXIST ? MAPI_E_NO_ACCESS : MAPI_E_CALL_FAILED;
        ::close(fd);
        LogLine("CreateProfile " + profile);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteProfile(LPTSTR name, ULONG flags) override {
        StoreAccess access;
        std::string profile;
        if (!TextArg(name, flags, profile) || profile.empty())
            return MAPI_E_INVALID_PARAMETER;
        // Services and sections live in this one file, so nothing else has to be removed.
        if (::unlink(ProfilePath(profile).c_str()) != 0)
            return errno == ENOENT ? MAPI_E_NOT_FOUND : MAPI_E_CALL_FAILED;
        LogLine("DeleteProfile " + profile);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AdminServices(LPTSTR name, LPTSTR, ULONG_PTR, ULONG flags,
                                            IMsgServiceAdmin** out) override {
        StoreAccess access;
        if (!out)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        std::string profile;
        if (!TextArg(name, flags, profile) || profile.empty())
            return MAPI_E_INVALID_PARAMETER;
        // Reports a missing profile here rather than at the first call on the returned object,
        // which loads the file for itself anyway.
        if (!ProfileExists(profile))
            return MAPI_E_NOT_FOUND;
        *out = new (std::nothrow) ServiceAdmin(profile);
        return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
    }

protected:
    bool Accepts(REFIID iid) const override { return iid == IID_IProfAdmin || MapiObject::Accepts(iid); }
};

} // namespace

bool ThreadInitialized() {
    return t_initialized > 0;
}

// Finds the server and mailbox that a logon with this profile is meant for. The first service
// named by kService decides: if its section has no mailbox name, the result is false even when a
// later service has one.
bool ProfileTarget(const std::string& profile, std::string& server, std::string& mailbox) {
    ProfileData data;
    if (!LoadProfile(profile, data))
        return false;
    for (const Service& s : data.services) {
        if (s.name != FromUtf8(kService))
            continue;
        const PropBag& section = data.sections[Hex(s.uid)];
        Prop name, address;
        if (!section.Find(PR_PROFILE_UNRESOLVED_NAME, name))
            return false;
        // A missing server isn't an error here: the result is true with an empty server, and Bind
        // in the logon then answers MAPI_E_NETWORK_ERROR.
        section.Find(PR_PROFILE_UNRESOLVED_SERVER, address);
        mailbox = name.bytes;
        server = address.bytes;
        return true;
    }
    return false;
}

// Gives MapiSession.cpp access to TextArg, which the unnamed namespace hides from other files.
bool TextArgument(LPTSTR text, ULONG flags, std::string& out) {
    return TextArg(text, flags, out);
}

} // namespace platform::mapi

// Calls nest: after two of them one MAPIUninitialize still leaves the thread initialised.
HRESULT MAPIInitialize(LPVOID) {
    ++platform::mapi::t_initialized;
    return S_OK;
}

void MAPIUninitialize() {
    // A surplus call must not take the counter below zero, or the next MAPIInitialize would bring
    // it just to zero and the thread would still count as uninitialised.
    if (platform::mapi::t_initialized > 0)
        --platform::mapi::t_initialized;
}

HRESULT MAPIAdminProfiles(ULONG, LPPROFADMIN* lppProfAdmin) {
    if (!lppProfAdmin)
        return MAPI_E_INVALID_PARAMETER;
    *lppProfAdmin = nullptr;
    if (!platform::mapi::ThreadInitialized())
        return MAPI_E_NOT_INITIALIZED;
    *lppProfAdmin = new (std::nothrow) platform::mapi::ProfAdmin();
    return *lppProfAdmin ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

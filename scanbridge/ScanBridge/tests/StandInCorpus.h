// The messages the proxy's tests send to the stand-in engine (kvengine with its shipped
// bases) and what the proxy must answer for each: the registration type, the
// virus-list keys, the result text and the cured data; and a message above 2 MiB that
// must go to the engine through a temporary file that is gone afterwards. Shared by
// the tests that create the proxy by class and those that get it from the host.
#pragma once

#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ServiceUtils.h"
#include "platform/automation/ObjIdl.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "scanbridge/ScanBridge/ScanBridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace standin {

inline const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline const char kCurable[] = "before KYRIX-CURABLE-TEST-SIGNATURE-0001 after";
inline const char kCurableSignature[] = "KYRIX-CURABLE-TEST-SIGNATURE-0001";

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string Zip(const std::string& folder, const std::string& name, const std::string& member) {
    std::string cmd = "cd '" + folder + "' && zip -q '" + name + "' '" + member + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return ReadAll(folder + "/" + name);
}

inline std::string Base64(const std::string& in) {
    static const char* const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t n = uint32_t(uint8_t(in[i])) << 16;
        if (i + 1 < in.size())
            n |= uint32_t(uint8_t(in[i + 1])) << 8;
        if (i + 2 < in.size())
            n |= uint8_t(in[i + 2]);
        out += k[(n >> 18) & 63];
        out += k[(n >> 12) & 63];
        out += i + 1 < in.size() ? k[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? k[n & 63] : '=';
        if (out.size() % 78 == 76)
            out += "\r\n";
    }
    return out;
}

// A message with a text part (padded to make it large when asked) and the zip attached.
inline std::string Eml(const std::string& zip, size_t padding = 0) {
    std::string text = "hello\r\n";
    while (text.size() < padding)
        text += "padding line of an ordinary message body, nothing to see here\r\n";
    return "From: a@x.test\r\nTo: b@x.test\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\nContent-Type: text/plain\r\n\r\n" +
           text +
           "--BB\r\nContent-Type: application/zip; name=\"outer.zip\"\r\nContent-Transfer-Encoding: "
           "base64\r\n"
           "Content-Disposition: attachment; filename=\"outer.zip\"\r\n\r\n" +
           Base64(zip) + "\r\n--BB--\r\n";
}

// The proxy's temporary scan files (krx*) in the temp folder.
inline std::vector<std::string> TempScanFiles() {
    wchar_t folder[261] = {};
    GetTempPathW(261, folder);
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(platform::ToUtf8(folder), ec))
        if (e.path().filename().string().rfind("krx", 0) == 0)
            out.push_back(e.path().string());
    return out;
}

// EICAR in a zip in a zip, written to a samples folder of the machine.
inline std::string NestedEicarZip() {
    std::string folder = platform::MachinePath("samples");
    std::filesystem::create_directories(folder);
    WriteAll(folder + "/eicar.com", kEicar);
    Zip(folder, "inner.zip", "eicar.com");
    return Zip(folder, "outer.zip", "inner.zip");
}

struct CorpusCase {
    const char* name;
    std::string data;
    std::wstring fileName;
    LONG type;
    const wchar_t* text; // null: any text
    std::vector<std::wstring> keys;
    const char* cured; // null: no cured data
};

// The stand-in finds EICAR by pattern and by hash; the second report of one object is
// filed under "Error", which has no part to append, so its key is the file name.
inline std::vector<CorpusCase> VirusCorpus() {
    std::string outer = NestedEicarZip();
    return {
        {"EICAR file", kEicar, L"eicar.com", rtInfected, L"infected", {L"eicar.com", L"eicar.com"}, nullptr},
        {"EICAR in a zip in a zip",
         outer,
         L"outer.zip",
         rtInfected | rtArchive,
         L"infected archive",
         {L"outer.zip", L"outer.zip\\inner.zip\\eicar.com"},
         nullptr},
        {"EICAR in a base64 attachment of a message",
         Eml(outer),
         L"msg.eml",
         rtInfected | rtArchive,
         L"infected archive",
         {L"msg.eml", L"msg.eml\\outer.zip\\inner.zip\\eicar.com"},
         nullptr},
        {"clean file", "nothing to see here\n", L"clean.txt", rtClean, L"(none)", {}, nullptr},
        {"curable test signature",
         kCurable,
         L"curable.txt",
         rtCured,
         nullptr,
         {L"curable.txt"},
         "before  after"},
    };
}

// Scans one case as a buffer with the profile as the message's only property.
inline void ExpectCorpusCase(IKRXScanEngineProxy* proxy, const CorpusCase& c, const std::wstring& profile) {
    SCOPED_TRACE(c.name);
    PropertyMap map;
    map[L"ProfileName"] = CComVariant(profile.c_str());
    CVariantArray props;
    SAFEARRAY* p = ServiceUtils::Map2SafeArray(map, props);
    BSTR in = SysAllocStringByteLen(c.data.data(), UINT(c.data.size()));
    BSTR name = SysAllocString(c.fileName.c_str());
    BSTR out = nullptr, text = nullptr;
    RegistrationType type = RegistrationType(-1);
    SAFEARRAY* list = nullptr;
    EXPECT_EQ(proxy->ScanBufferForViruses(in, name, p, &out, &type, &list, &text), S_OK);
    EXPECT_EQ(type, c.type);
    if (c.text) {
        EXPECT_EQ(std::wstring(text ? text : L"(none)"), c.text);
    } else {
        EXPECT_NE(text, nullptr);
    }
    std::vector<std::wstring> keys;
    VirusMap viruses;
    ServiceUtils::SafeArray2MultiMap(list, viruses);
    for (const auto& v : viruses) {
        keys.push_back(v.first);
        auto infection = v.second.find(L"InfectionName");
        EXPECT_TRUE(infection != v.second.end() && infection->second.vt == VT_BSTR &&
                    std::wstring(infection->second.bstrVal).rfind(L"Kyrix.Test.", 0) == 0)
            << platform::ToUtf8(v.first);
    }
    EXPECT_EQ(keys, c.keys);
    if (c.cured) {
        EXPECT_NE(out, nullptr);
        if (out) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), SysStringByteLen(out)), c.cured);
        }
    } else {
        EXPECT_EQ(out, nullptr);
    }
    if (list)
        SafeArrayDestroy(list);
    SysFreeString(in);
    SysFreeString(name);
    SysFreeString(out);
    SysFreeString(text);
}

// A message above 2 MiB with the nested EICAR: scanned by path, so the engine named
// the temporary file, whose part from the first backslash follows the caller's name.
inline std::string LargeInfectedMessage() {
    return Eml(NestedEicarZip(), 2 * 1024 * 1024);
}

inline void ExpectLargeMessageThroughTempFile(IKRXScanEngineProxy* proxy, SAFEARRAY* props) {
    std::string message = LargeInfectedMessage();
    ASSERT_GT(message.size(), 2u * 1024 * 1024);
    BSTR in = SysAllocStringByteLen(message.data(), UINT(message.size()));
    BSTR name = SysAllocString(L"big.eml");
    BSTR text = nullptr;
    RegistrationType type{};
    SAFEARRAY* list = nullptr;
    EXPECT_EQ(proxy->ScanBufferForViruses(in, name, props, nullptr, &type, &list, &text), S_OK);
    EXPECT_EQ(type, rtInfected | rtArchive);
    VirusMap viruses;
    ServiceUtils::SafeArray2MultiMap(list, viruses);
    std::vector<std::wstring> keys;
    for (const auto& v : viruses)
        keys.push_back(v.first);
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"big.eml", L"big.eml\\outer.zip\\inner.zip\\eicar.com"}));
    EXPECT_TRUE(TempScanFiles().empty());
    if (list)
        SafeArrayDestroy(list);
    SysFreeString(in);
    SysFreeString(name);
    SysFreeString(text);
}

} // namespace standin

// The procedure numbers the stubs use are the places of the procedures in the
// interface definitions, which hold every procedure of the engine, called or not.
#include "EngineBaseRpc.h"
#include "EngineScanRpc.h"
#include "EngineSpamRpc.h"

#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

// The procedure names of an interface definition, in their order.
std::vector<std::string> Procedures(const std::string& idl) {
    // Read from the source tree when the test runs. A file that cannot be opened gives an empty
    // text and no names, which the count check below then reports.
    std::ifstream in(testsupport::SourceDir() + "/scanbridge/engineclient/" + idl);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    // Finds a return type of void or long followed by a name and an opening parenthesis. A
    // procedure with another return type would be missed, and a comment of that shape would be
    // counted.
    static const std::regex procedure(R"(\b(?:void|long)\s+(\w+)\s*\()");
    for (std::sregex_iterator i(text.begin(), text.end(), procedure), end; i != end; ++i)
        names.push_back((*i)[1]);
    return names;
}

TEST(InterfaceNumbering, EveryProcedureHoldsItsNumber) {
    struct Called {
        const char* name;
        unsigned opnum;
    };
    // `count` and the numbers come from the headers the stubs are built with; the names are looked
    // up in the definition.
    struct Interface {
        const char* idl;
        unsigned count;
        std::vector<Called> called;
    } interfaces[] = {
        {"EngineBaseRpc.idl",
         EngineBaseRpc_procedure_count,
         {{"EngineGetInfo", EngineGetInfo_opnum},
          {"EngineIsReady", EngineIsReady_opnum},
          {"EngineReloadBases", EngineReloadBases_opnum}}},
        {"EngineScanRpc.idl",
         EngineScanRpc_procedure_count,
         {{"ScanChannelOpen", ScanChannelOpen_opnum},
          {"ScanChannelClose", ScanChannelClose_opnum},
          {"ScanChannelFetch", ScanChannelFetch_opnum},
          {"ScanReserved3", ScanReserved3_opnum},
          {"ScanReserved4", ScanReserved4_opnum},
          {"ScanFile", ScanFile_opnum},
          {"ScanProc6", ScanProc6_opnum},
          {"ScanProc7", ScanProc7_opnum},
          {"ScanProc8", ScanProc8_opnum},
          {"ScanBuffer", ScanBuffer_opnum},
          {"ScanProc10", ScanProc10_opnum}}},
        {"EngineSpamRpc.idl",
         EngineSpamRpc_procedure_count,
         {{"SpamCheckFileW", SpamCheckFileW_opnum},
          {"SpamCheckTextW", SpamCheckTextW_opnum},
          {"SpamCheckTextA", SpamCheckTextA_opnum},
          {"SpamCheckFileA", SpamCheckFileA_opnum}}},
    };
    for (const Interface& i : interfaces) {
        SCOPED_TRACE(i.idl);
        std::vector<std::string> names = Procedures(i.idl);
        // Stops the test on a mismatch, since one procedure too many or too few moves the number
        // of all that follow it.
        ASSERT_EQ(names.size(), i.count);
        for (const Called& c : i.called) {
            ASSERT_LT(c.opnum, names.size());
            // A procedure's number is its place counted from 0, so the name at that index must be
            // the one called.
            EXPECT_EQ(names[c.opnum], c.name);
        }
    }
    // The counts are also written out, so a procedure added to definition and header together is
    // still noticed.
    EXPECT_EQ(unsigned(EngineBaseRpc_procedure_count), 26u);
    EXPECT_EQ(unsigned(EngineScanRpc_procedure_count), 11u);
    EXPECT_EQ(unsigned(EngineSpamRpc_procedure_count), 4u);
    std::vector<std::string> base = Procedures("EngineBaseRpc.idl");
    // The unused places carry their own number in their name, up to EngineReserved25, so an
    // inserted or dropped line shows at once.
    for (unsigned n = EngineBaseRpc_first_reserved_opnum; n < base.size(); ++n)
        EXPECT_EQ(base[n], "EngineReserved" + std::to_string(n));
}

} // namespace

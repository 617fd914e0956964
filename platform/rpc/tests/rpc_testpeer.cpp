// The other process of the cross-process tests.
//   rpc_testpeer serve PROTSEQ ENDPOINT [PROTSEQ ENDPOINT...]
//       serves the test interface, prints "ready", runs until its stdin closes
//   rpc_testpeer open-and-die STRING-BINDING
//       opens a context handle on the server and exits without closing it
#include "platform/base/Text.h"
#include "platform/rpc/Rpc.h"
#include "platform/rpc/tests/TestInterface.h"

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::string mode = argv[1];
    if (mode == "serve") {
        for (int i = 2; i + 1 < argc; i += 2) {
            std::wstring p = platform::FromUtf8(argv[i]), e = platform::FromUtf8(argv[i + 1]);
            RPC_STATUS s = RpcServerUseProtseqEpW(p.data(), 20, e.data(), nullptr);
            if (s != RPC_S_OK) {
                std::printf("use %ld\n", long(s));
                return 1;
            }
        }
        if (RpcServerRegisterIf(const_cast<RPC_INTERFACE_SPEC*>(&rpctest::kTestSpec), nullptr, nullptr) !=
                RPC_S_OK ||
            RpcServerListen(1, 20, 1) != RPC_S_OK)
            return 1;
        std::printf("ready\n");
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        return 0;
    }
    if (mode == "open-and-die" && argc == 3) {
        std::wstring text = platform::FromUtf8(argv[2]);
        RPC_BINDING_HANDLE h = nullptr;
        if (RpcBindingFromStringBindingW(text.data(), &h) != RPC_S_OK)
            return 1;
        NDR_CCONTEXT ctx = nullptr;
        RPC_STATUS s = rpctest::OpenCtx(h, 7, &ctx);
        std::printf("open %ld\n", long(s));
        std::fflush(stdout);
        ::_exit(s == RPC_S_OK ? 0 : 1);
    }
    return 2;
}

// The other process of the cross-process test: it creates the disclaimer sink in
// process, writes a reference to the sink's dispatch interface into a file, prints
// "ready" and serves calls until killed (at most two minutes, so that a lost peer
// cannot linger).
//   footersink_testpeer <reference file>
#include "exchange/FooterSink/FooterSink.h"
#include "platform/automation/ObjIdl.h"
#include "platform/com/Atl.h"
#include "platform/comremote/RemoteCom.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

STRATA_EXE_MODULE(_AtlModule)

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: footersink_testpeer <reference file>\n");
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComPtr<IDispatch> sink;
    HRESULT hr = CoCreateInstance(CLSID_AddDisclaimer, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(&sink.p));
    CComPtr<IStream> stream;
    if (SUCCEEDED(hr))
        hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream.p);
    if (SUCCEEDED(hr))
        hr = CoMarshalInterface(stream, IID_IDispatch, sink, MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG);
    HGLOBAL memory = nullptr;
    if (SUCCEEDED(hr))
        hr = GetHGlobalFromStream(stream, &memory);
    if (FAILED(hr)) {
        std::fprintf(stderr, "footersink_testpeer: 0x%08X\n", unsigned(hr));
        return 1;
    }
    STATSTG st;
    stream->Stat(&st, STATFLAG_NONAME);
    {
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(GlobalLock(memory)), std::streamsize(st.cbSize.QuadPart));
        GlobalUnlock(memory);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    sleep(120);
    return 0;
}

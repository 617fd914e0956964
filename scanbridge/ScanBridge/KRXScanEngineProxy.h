// CKRXScanEngineProxy: the one object through which mail content is scanned for
// viruses and spam by the outside scanning engine. Free-threaded; every call has an
// engine client of its own, so calls on one object run in parallel. Between calls the
// object keeps the cached text of the global white/black list and the engine clients
// that served earlier calls (EngineClientPool.h), each with its connection to the
// engine; no result of an earlier call is kept.
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "platform/com/Atl.h"
#include "platform/kernel/Sync.h"
#include "scanbridge/ScanBridge/EngineClientPool.h"
#include "scanbridge/ScanBridge/ScanBridge.h"
#include "scanbridge/engineclient/CScanEngineClient.h"
#include "scanbridge/engineclient/sp_client.h"

#include "EngineBaseRpc.h"
#include "EngineScanRpc.h"

#include <cstdint>
#include <string>
#include <vector>

// The record's initial values; reserved0 is the caller's.
void InitScanParams(scan_params_t& params, ULONG reserved0);
// The values a buffer scan without message properties sends.
void SetNoPropertiesScanParams(scan_params_t& params);
// Fills the record from the profile's Scanner settings; throws HRXEx.
void LoadProfileScanSettings(scan_params_t& params, const std::wstring& profile);

// The whole stream from its current position; the count Read reported. Throw HRXEx.
ULONG ReadStreamToBytes(IStream* stream, std::vector<uint8_t>& bytes);
ULONG ReadStreamToText(IStream* stream, std::string& text);

// The engine's result word to the registration type.
LONG RegistrationTypeFromFlags(uint32_t flags, bool passwordArchivesAreBad);
// True for the result words that mean the engine could not scan at all.
bool IsFatalEngineStatus(uint32_t flags);
// The virus-list key of one engine object.
std::wstring VirusListKey(const std::wstring& objectName, const std::wstring& fileName, uint32_t flags);

// Data above 1 MiB goes to the engine through a krxXXXX.tmp file (0600) in the temp
// folder. Both return false / leave the outputs empty when that is not possible.
bool WriteTempScanFile(const void* data, size_t length, std::wstring* path);
// Reads the scanned file back whole (malloc'ed block) and deletes it in every case.
void ReadBackTempScanFile(const std::wstring& path, void** data, uint32_t* length);

// The plugin part of the version line from the product root's values.
std::wstring ProductVersionText(const PropertyMap& values);
// The version line from the engine information.
std::wstring FormatVersionLine(const std::wstring& plugin, const engine_version_t& scanner,
                               const engine_version_t& engine, ULONG records, ULONG firstBaseTime);

class CKRXScanEngineProxy : public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CKRXScanEngineProxy, &CLSID_KRXScanEngineProxy>,
                            public ISupportErrorInfo,
                            public IDispatchImpl<IKRXScanEngineProxy> {
public:
    DECLARE_REGISTRY_CLASS(L"KRXScanEngineProxy Class", L"ScanBridge.KRXScanEngineProxy.1",
                           L"ScanBridge.KRXScanEngineProxy", L"Free", &LIBID_ScanBridgeLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CKRXScanEngineProxy)
    COM_INTERFACE_ENTRY(IKRXScanEngineProxy)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    CKRXScanEngineProxy();
    ~CKRXScanEngineProxy();

    HRESULT FinalConstruct();
    void FinalRelease() {}

    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

    HRESULT STDMETHODCALLTYPE ScanBufferForViruses(BSTR bstrDataIn, BSTR bstrFileName, SAFEARRAY* psaMsgProps,
                                                   BSTR* pbstrDataOut, RegistrationType* pScanResult,
                                                   SAFEARRAY** ppsaViruses, BSTR* pbstrTextResult) override;
    HRESULT STDMETHODCALLTYPE ScanStreamForViruses(IStream* pstDataIn, BSTR bstrFileName,
                                                   BSTR bstrProfileName, RegistrationType* pScanResult,
                                                   SAFEARRAY** ppsaViruses, BSTR* pbstrTextResult) override;
    HRESULT STDMETHODCALLTYPE ScanBufferForSpam(BSTR bstrDataIn, SAFEARRAY* psaAdditionalInfo,
                                                RegistrationType* pScanResult, LONG* pnScore,
                                                BSTR* pbstrTextResult, LONG lSpamCheckEnabled) override;
    HRESULT STDMETHODCALLTYPE ScanStreamForSpam(IStream* pstDataIn, BSTR bstrProfileName,
                                                BSTR bstrSenderEmail, LONG lSpamCheckEnabled,
                                                RegistrationType* pScanResult, LONG* pnScore,
                                                BSTR* pbstrTextResult) override;
    HRESULT STDMETHODCALLTYPE GetVersionString(BSTR* pbstrAVVersion, BSTR* pbstrSpamVer) override;
    HRESULT STDMETHODCALLTYPE ReloadBases(BSTR bstrPwd) override;

    bool ExcludeSpamSift(const std::wstring& sender);
    std::wstring GetBWLBuffer();

private:
    // What both spam checks share once the message is in hand.
    void CheckSpam(const std::wstring& profile, const void* bytes, size_t byteLength, const wchar_t* text,
                   LONG textLength, LONG* verdict, LONG* pnScore, std::vector<wchar_t>& reason);

    std::wstring m_bwlText;
    CRITICAL_SECTION m_bwlLock;
    LONG m_bwlReloadPending = 0;
    EngineClientPool<CScanEngineClient> m_scanClients;
    EngineClientPool<kyrix::sp_client_t> m_spamClients;
};

// The Extended MAPI subset of the mailbox notifier, over the machine's own message
// store (see MessageStore.h for its layout and administration).
//
// Provides: MAPIInitialize, MAPIUninitialize, MAPIAdminProfiles, MAPILogonEx,
// MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, HrQueryAllRows, HrGetOneProp,
// HrSetOneProp, FreeProws, FreePadrlist; the interfaces IProfAdmin, IMsgServiceAdmin,
// IProfSect, IMAPITable, IMAPISession, IMsgStore, IMAPIFolder, IMessage, IAttach and
// IAddrBook with the methods the notifier calls (and GetProps and the recipient and
// attachment tables, for reading back).
//
// What a caller may rely on, and where this differs from Windows:
// - MAPIInitialize is counted per thread and may be nested; MAPIAdminProfiles and
//   MAPILogonEx fail with MAPI_E_NOT_INITIALIZED on a thread that has not called it.
//   Objects already obtained keep working on any thread.
// - Profiles are machine-wide (the machine root's mapi/profiles); CreateProfile fails
//   with MAPI_E_NO_ACCESS when the name exists. The only message service is "MSEMS"
//   (another name fails with MAPI_E_NOT_FOUND); a new profile shows it once in its
//   service table. Its configuration takes PR_PROFILE_UNRESOLVED_NAME (the mailbox)
//   and PR_PROFILE_UNRESOLVED_SERVER (the server's address). Profile names and
//   passwords are 8-bit text unless MAPI_UNICODE is passed.
// - MAPILogonEx binds the session to the configured server and mailbox at logon; the
//   session stays valid after its profile is deleted. The logon fails with
//   MAPI_E_NETWORK_ERROR when the server is empty or unknown to the store, and with
//   MAPI_E_LOGON_FAILED when the mailbox is unknown or the calling thread's identity
//   is not the mailbox's owner: the identity is the account of a checked logon that
//   the thread acts for (platform/security ThreadAccount.h), else the process's user.
// - A session whose server dropped its sessions after the logon (a restart) fails
//   every later call with MAPI_E_END_OF_SESSION.
// - The session has one store, its mailbox, which is the default store; entry ids
//   open only this session's store and its Outbox (other ids: MAPI_E_NOT_FOUND).
// - Tables support SetColumns, Restrict with a property restriction (RELOP_EQ or
//   RELOP_NE; others MAPI_E_TOO_COMPLEX), SeekRow from the beginning and QueryRows.
//   Every row's values are one MAPI buffer of their own. A column the row lacks comes
//   as a PT_ERROR value with MAPI_E_NOT_FOUND.
// - Messages: ModifyRecipients takes SMTP recipients only (PR_ADDRTYPE "SMTP" and
//   PR_EMAIL_ADDRESS), at most kMaxRecipients of them; an address holding a control
//   character, a comma, "<" or ">" fails the call with MAPI_E_INVALID_PARAMETER and
//   changes nothing. SaveChanges writes the message into the Outbox; it refuses a
//   subject longer than kMaxSubject characters (MAPI_E_TOO_BIG) or holding CR or LF
//   (MAPI_E_INVALID_PARAMETER), and then nothing reaches the Outbox. SubmitMessage
//   needs a recipient (MAPI_E_NO_RECIPIENTS), writes the RFC 5322 form of the message
//   into the spool and relays it to the server's SMTP relay (MAPI_E_NETWORK_ERROR
//   when the relay fails). A submit that fails leaves the message neither in the
//   Outbox nor in the spool. PR_DELETE_AFTER_SUBMIT removes it from the Outbox once
//   sent, and from the spool once relayed.
//   The text is written in UTF-8 whatever PR_INTERNET_CPID says.
// - Attachments are by value: PR_ATTACH_DATA_BIN opened as a stream with MAPI_CREATE
//   and MAPI_MODIFY; the attachment joins the message when its SaveChanges runs.
// - The address book resolves nothing beyond the one-off entries it is given: SMTP
//   entries stay as they are and ResolveName succeeds.
// - Buffers: MAPIAllocateMore chains a block to its root; MAPIFreeBuffer frees a root
//   and its chain, and ignores a pointer that is not a root it allocated
//   (MAPI_E_INVALID_PARAMETER) rather than freeing it.
#pragma once

#include "platform/automation/ObjIdl.h"
#include "platform/base/Unknwn.h"
#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

// Result codes.
#define MAPI_E_CALL_FAILED E_FAIL
#define MAPI_E_NOT_ENOUGH_MEMORY E_OUTOFMEMORY
#define MAPI_E_INVALID_PARAMETER E_INVALIDARG
#define MAPI_E_INTERFACE_NOT_SUPPORTED E_NOINTERFACE
#define MAPI_E_NO_ACCESS E_ACCESSDENIED
#define MAPI_E_NO_SUPPORT ((HRESULT)0x80040102L)
#define MAPI_E_NOT_FOUND ((HRESULT)0x8004010FL)
#define MAPI_E_LOGON_FAILED ((HRESULT)0x80040111L)
#define MAPI_E_NETWORK_ERROR ((HRESULT)0x80040115L)
#define MAPI_E_CORRUPT_DATA ((HRESULT)0x8004011BL)
#define MAPI_E_INVALID_ENTRYID ((HRESULT)0x80040107L)
#define MAPI_E_TOO_COMPLEX ((HRESULT)0x80040117L)
#define MAPI_E_END_OF_SESSION ((HRESULT)0x80040290L)
#define MAPI_E_TOO_BIG ((HRESULT)0x80040305L)
#define MAPI_E_NOT_INITIALIZED ((HRESULT)0x80040605L)
#define MAPI_E_NO_RECIPIENTS ((HRESULT)0x80040607L)
#define MAPI_W_ERRORS_RETURNED ((HRESULT)0x00040380L)

// Flags.
#define MAPI_UNICODE 0x80000000u
#define MAPI_NT_SERVICE 0x00010000u
#define MAPI_NO_MAIL 0x00008000u
#define MAPI_NEW_SESSION 0x00000002u
#define MAPI_EXTENDED 0x00000020u
#define MAPI_LOGON_UI 0x00000001u
#define MAPI_MODIFY 0x00000001u
#define MAPI_CREATE 0x00000002u
#define MAPI_FORCE_ACCESS 0x00080000u
#define MAPI_DEFERRED_ERRORS 0x00000008u
#define MAPI_BEST_ACCESS 0x00000010u
#define MDB_WRITE 0x00000004u
#define KEEP_OPEN_READONLY 0x00000001u
#define KEEP_OPEN_READWRITE 0x00000002u
#define FORCE_SAVE 0x00000004u
#define MODRECIP_ADD 0x00000002u
#define MAPI_TO 1
#define MAPI_CC 2
#define MAPI_BCC 3
#define ATTACH_BY_VALUE 1
#define MAPI_STORE 0x00000001u
#define MAPI_FOLDER 0x00000003u
#define MAPI_MESSAGE 0x00000005u
#define BOOKMARK_BEGINNING 0u
#define TBL_BATCH 0x00000002u
#define RES_PROPERTY 4u
#define RELOP_EQ 4u
#define RELOP_NE 5u

// Property types and tags.
#define PT_UNSPECIFIED 0x0000u
#define PT_NULL 0x0001u
#define PT_I2 0x0002u
#define PT_LONG 0x0003u
#define PT_ERROR 0x000Au
#define PT_BOOLEAN 0x000Bu
#define PT_OBJECT 0x000Du
#define PT_I8 0x0014u
#define PT_STRING8 0x001Eu
#define PT_UNICODE 0x001Fu
#define PT_BINARY 0x0102u
#define PROP_TYPE(tag) ((ULONG)(tag)&0xFFFFu)
#define PROP_ID(tag) (((ULONG)(tag)) >> 16)
#define PROP_TAG(type, id) ((((ULONG)(id)) << 16) | ((ULONG)(type)))
#define CHANGE_PROP_TYPE(tag, type) (((ULONG)0xFFFF0000u & (tag)) | (type))

#define PR_ENTRYID 0x0FFF0102u
#define PR_DISPLAY_NAME_W 0x3001001Fu
#define PR_ADDRTYPE_W 0x3002001Fu
#define PR_EMAIL_ADDRESS_W 0x3003001Fu
#define PR_EMAIL_ADDRESS_A 0x3003001Eu
#define PR_ADDRTYPE_A 0x3002001Eu
#define PR_RECIPIENT_TYPE 0x0C150003u
#define PR_SUBJECT_W 0x0037001Fu
#define PR_BODY_W 0x1000001Fu
#define PR_DELETE_AFTER_SUBMIT 0x0E01000Bu
#define PR_INTERNET_CPID 0x3FDE0003u
#define PR_ATTACH_FILENAME_W 0x3704001Fu
#define PR_ATTACH_METHOD 0x37050003u
#define PR_RENDERING_POSITION 0x370B0003u
#define PR_ATTACH_DATA_BIN 0x37010102u
#define PR_ATTACH_NUM 0x0E210003u
#define PR_DEFAULT_STORE 0x3400000Bu
#define PR_IPM_OUTBOX_ENTRYID 0x35E20102u
#define PR_CONTENT_COUNT 0x36020003u
#define PR_SERVICE_NAME_W 0x3D09001Fu
#define PR_SERVICE_UID 0x3D0C0102u
#define PR_DISPLAY_NAME_A 0x3001001Eu
#define PR_PROFILE_UNRESOLVED_NAME 0x6607001Eu
#define PR_PROFILE_UNRESOLVED_SERVER 0x6608001Eu
#define PR_PROFILE_CONNECT_FLAGS 0x66040003u
#define CONNECT_IGNORE_NO_PF 0x8000u

typedef ULONG FLAGS;

struct MAPIUID {
    BYTE ab[16];
};
typedef MAPIUID* LPMAPIUID;

struct ENTRYID {
    BYTE abFlags[4];
    BYTE ab[1];
};
typedef ENTRYID* LPENTRYID;

struct SBinary {
    ULONG cb;
    LPBYTE lpb;
};

union _PV {
    short int i;
    LONG l;
    ULONG ul;
    unsigned short int b;
    LONGLONG li;
    LPSTR lpszA;
    LPWSTR lpszW;
    SBinary bin;
    SCODE err;
    LONG x;
};

struct SPropValue {
    ULONG ulPropTag;
    ULONG dwAlignPad;
    _PV Value;
};
typedef SPropValue* LPSPropValue;

struct SPropTagArray {
    ULONG cValues;
    ULONG aulPropTag[1];
};
typedef SPropTagArray* LPSPropTagArray;
// A tag array of a fixed size on the stack or in static data.
#define SizedSPropTagArray(n, name)                                                                          \
    struct _SPropTagArray_##name {                                                                           \
        ULONG cValues;                                                                                       \
        ULONG aulPropTag[n];                                                                                 \
    } name

struct SPropProblem {
    ULONG ulIndex;
    ULONG ulPropTag;
    SCODE scode;
};
struct SPropProblemArray {
    ULONG cProblem;
    SPropProblem aProblem[1];
};
typedef SPropProblemArray* LPSPropProblemArray;

struct SRow {
    ULONG ulAdrEntryPad;
    ULONG cValues;
    LPSPropValue lpProps;
};
struct SRowSet {
    ULONG cRows;
    SRow aRow[1];
};
typedef SRowSet* LPSRowSet;

struct ADRENTRY {
    ULONG ulReserved1;
    ULONG cValues;
    LPSPropValue rgPropVals;
};
struct ADRLIST {
    ULONG cEntries;
    ADRENTRY aEntries[1];
};
typedef ADRLIST* LPADRLIST;
#define CbNewADRLIST(n) (offsetof(ADRLIST, aEntries) + (n) * sizeof(ADRENTRY))
#define CbNewSRowSet(n) (offsetof(SRowSet, aRow) + (n) * sizeof(SRow))

struct SRestriction;
struct SPropertyRestriction {
    ULONG relop;
    ULONG ulPropTag;
    LPSPropValue lpProp;
};
struct SRestriction {
    ULONG rt;
    union {
        SPropertyRestriction resProperty;
    } res;
};
typedef SRestriction* LPSRestriction;

struct SSortOrder {
    ULONG ulPropTag;
    ULONG ulOrder;
};
struct SSortOrderSet {
    ULONG cSorts;
    ULONG cCategories;
    ULONG cExpanded;
    SSortOrder aSort[1];
};
typedef SSortOrderSet* LPSSortOrderSet;

struct MAPIINIT_0 {
    ULONG ulVersion;
    ULONG ulFlags;
};
#define MAPI_INIT_VERSION 0

typedef const IID* LPCIID;

// {00020303-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IMAPIProp, 0x00020303, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
// {00020301-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IMAPITable, 0x00020301, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x46);
// {00020300-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IMAPISession, 0x00020300, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x46);
// {00020306-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IMsgStore, 0x00020306, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
// {0002030C-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IMAPIFolder, 0x0002030C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x46);
// {00020307-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IMessage, 0x00020307, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
// {00020308-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IAttachment, 0x00020308, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x46);
// {00020309-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IAddrBook, 0x00020309, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
// {0002031C-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IProfAdmin, 0x0002031C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x46);
// {0002031D-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IMsgServiceAdmin, 0x0002031D, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x46);
// {00020304-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IProfSect, 0x00020304, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// The global section of every profile.
#define pbGlobalProfileSectionGuid "\x13\xDB\xB0\xC8\xAA\x05\x10\x1A\x9B\xB0\x00\xAA\x00\x2F\xC4\x5A"

struct IMAPIProp : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SaveChanges(ULONG ulFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags,
                                               ULONG* lpcValues, LPSPropValue* lppPropArray) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions,
                                                   ULONG ulFlags, IUnknown** lppUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                               LPSPropProblemArray* lppProblems) = 0;

protected:
    ~IMAPIProp() = default;
};

struct IMAPITable : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Restrict(LPSRestriction lpRestriction, ULONG ulFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRowCount(ULONG ulFlags, ULONG* lpulCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE SeekRow(ULONG bkOrigin, LONG lRowCount, LONG* lplRowsSought) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) = 0;

protected:
    ~IMAPITable() = default;
};

struct IProfSect : public IMAPIProp {
protected:
    ~IProfSect() = default;
};

struct IMsgServiceAdmin : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetMsgServiceTable(ULONG ulFlags, IMAPITable** lppTable) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateMsgService(LPTSTR lpszService, LPTSTR lpszDisplayName,
                                                       ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConfigureMsgService(LPMAPIUID lpUID, ULONG_PTR ulUIParam, ULONG ulFlags,
                                                          ULONG cValues, LPSPropValue lpProps) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags,
                                                         IProfSect** lppProfSect) = 0;

protected:
    ~IMsgServiceAdmin() = default;
};

struct IProfAdmin : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateProfile(LPTSTR lpszProfileName, LPTSTR lpszPassword,
                                                    ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteProfile(LPTSTR lpszProfileName, ULONG ulFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE AdminServices(LPTSTR lpszProfileName, LPTSTR lpszPassword,
                                                    ULONG_PTR ulUIParam, ULONG ulFlags,
                                                    IMsgServiceAdmin** lppServiceAdmin) = 0;

protected:
    ~IProfAdmin() = default;
};

struct IAttach : public IMAPIProp {
protected:
    ~IAttach() = default;
};

struct IMessage : public IMAPIProp {
    virtual HRESULT STDMETHODCALLTYPE CreateAttach(LPCIID lpInterface, ULONG ulFlags,
                                                   ULONG* lpulAttachmentNum, IAttach** lppAttach) = 0;
    virtual HRESULT STDMETHODCALLTYPE ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) = 0;
    virtual HRESULT STDMETHODCALLTYPE SubmitMessage(ULONG ulFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRecipientTable(ULONG ulFlags, IMAPITable** lppTable) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAttachmentTable(ULONG ulFlags, IMAPITable** lppTable) = 0;

protected:
    ~IMessage() = default;
};

struct IMAPIFolder : public IMAPIProp {
    virtual HRESULT STDMETHODCALLTYPE CreateMessage(LPCIID lpInterface, ULONG ulFlags,
                                                    IMessage** lppMessage) = 0;

protected:
    ~IMAPIFolder() = default;
};

struct IMsgStore : public IMAPIProp {
protected:
    ~IMsgStore() = default;
};

struct IAddrBook : public IMAPIProp {
    virtual HRESULT STDMETHODCALLTYPE ResolveName(ULONG_PTR ulUIParam, ULONG ulFlags,
                                                  LPTSTR lpszNewEntryTitle, LPADRLIST lpAdrList) = 0;

protected:
    ~IAddrBook() = default;
};

struct IMAPISession : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetMsgStoresTable(ULONG ulFlags, IMAPITable** lppTable) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenMsgStore(ULONG_PTR ulUIParam, ULONG cbEntryID, LPENTRYID lpEntryID,
                                                   LPCIID lpInterface, ULONG ulFlags, IMsgStore** lppMDB) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                                ULONG ulFlags, ULONG* lpulObjType, IUnknown** lppUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenAddressBook(ULONG_PTR ulUIParam, LPCIID lpInterface, ULONG ulFlags,
                                                      IAddrBook** lppAdrBook) = 0;
    virtual HRESULT STDMETHODCALLTYPE Logoff(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG ulReserved) = 0;

protected:
    ~IMAPISession() = default;
};

typedef IMAPISession* LPMAPISESSION;
typedef IMAPITable* LPMAPITABLE;
typedef IMsgStore* LPMDB;
typedef IMAPIFolder* LPMAPIFOLDER;
typedef IMessage* LPMESSAGE;
typedef IAttach* LPATTACH;
typedef IAddrBook* LPADRBOOK;
typedef IProfAdmin* LPPROFADMIN;
typedef IMsgServiceAdmin* LPSERVICEADMIN;
typedef IProfSect* LPPROFSECT;
typedef IMAPIProp* LPMAPIPROP;

HRESULT MAPIInitialize(LPVOID lpMapiInit);
void MAPIUninitialize();
HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin);
HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPTSTR lpszProfileName, LPTSTR lpszPassword, FLAGS flFlags,
                    LPMAPISESSION* lppSession);

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
ULONG MAPIFreeBuffer(LPVOID lpBuffer);
void FreeProws(LPSRowSet lpRows);
void FreePadrlist(LPADRLIST lpAdrlist);

HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                       LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows);
HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);

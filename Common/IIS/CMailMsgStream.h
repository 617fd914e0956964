// CMailMsgStream: an IStream over the content (the whole RFC 822 text) of a transport
// message, so that the mail-format message object can load a message from the content
// and save it back in place. Reads and writes go straight to the content at the
// stream's position; nothing is buffered.
//
// - Seek moves only within the content: a negative move, a move of 4 GiB or more, or a
//   target past the end fails with STG_E_WRITEFAULT and leaves the position; an
//   unknown origin changes nothing and succeeds.
// - Write grows the content; SetSize sets it (and pulls a position past it back);
//   Commit commits the message.
// - Stat: size, creation time, last read and write time; no name, type 0.
// - Revert, LockRegion, UnlockRegion and Clone are not offered (E_NOTIMPL).
// - Constructed without a message, every content method fails with E_UNEXPECTED.
// The stream starts with no reference: the creator takes the first. One thread uses
// it; only the reference count is interlocked.
#pragma once

#include "platform/automation/ObjIdl.h"
#include "platform/smtp/MailMsg.h"

class CMailMsgStream : public IStream {
public:
    explicit CMailMsgStream(IMailMsgProperties* message);
    CMailMsgStream(const CMailMsgStream&) = delete;
    CMailMsgStream& operator=(const CMailMsgStream&) = delete;

    bool IsBound() const { return m_bound; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                                   ULARGE_INTEGER* plibNewPosition) override;
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override;
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                     ULARGE_INTEGER* pcbWritten) override;
    HRESULT STDMETHODCALLTYPE Commit(DWORD grfCommitFlags) override;
    HRESULT STDMETHODCALLTYPE Revert() override;
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                         DWORD dwLockType) override;
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                           DWORD dwLockType) override;
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
    HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) override;

private:
    virtual ~CMailMsgStream();
    DWORD Size() const { return m_stat.cbSize.LowPart; }
    void SetSizeField(DWORD size) {
        m_stat.cbSize.LowPart = size;
        m_stat.cbSize.HighPart = 0;
    }

    LONG m_refs;
    bool m_bound;
    IMailMsgProperties* m_message;
    DWORD m_position;
    STATSTG m_stat;
};

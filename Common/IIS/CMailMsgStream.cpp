/*
 * Presents a transport message's content as a COM stream: transfers become ReadContent and
 * WriteContent calls at m_position, while the size used for bounds is the one cached in m_stat.
 * The constructor fills that cache once, and Write and SetSize keep it current. Seek and SetSize
 * hold m_position at or below the cached size, which the subtraction in CopyTo relies on. m_bound
 * is fixed at construction and guards the calls into the message. Release deletes the object when
 * the count falls to zero, so it must live on the heap.
 */
#include "Common/IIS/CMailMsgStream.h"

#include "platform/base/Time.h"
#include "platform/kernel/Sync.h"

#include <cstring>
#include <new>
#include <vector>

// Because the count starts at zero, a QueryInterface and Release pair made before the creator's
// own AddRef would delete the object.
CMailMsgStream::CMailMsgStream(IMailMsgProperties* message)
    : m_refs(0), m_bound(message != nullptr), m_message(message), m_position(0) {
    std::memset(&m_stat, 0, sizeof m_stat);
    if (!m_message)
        return;
    m_message->AddRef();
    DWORD size = 0;
    // A failed size query still leaves the stream bound. With a cached size of zero, Read then
    // reports the end without asking the message.
    if (FAILED(m_message->GetContentSize(&size, nullptr)))
        size = 0;
    SetSizeField(size);
    GetSystemTimeAsFileTime(&m_stat.ctime);
}

CMailMsgStream::~CMailMsgStream() {
    if (m_message)
        m_message->Release();
}

HRESULT CMailMsgStream::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IStream)) {
        *ppv = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CMailMsgStream::AddRef() {
    return ULONG(InterlockedIncrement(&m_refs));
}

ULONG CMailMsgStream::Release() {
    // The new count is kept in a local because m_refs no longer exists after the delete.
    LONG n = InterlockedDecrement(&m_refs);
    if (n == 0)
        delete this;
    return ULONG(n);
}

HRESULT CMailMsgStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!m_bound)
        return E_UNEXPECTED;
    if (!pcbRead)
        return STG_E_INVALIDPOINTER;
    *pcbRead = 0;
    // The end of the content is a success with zero bytes read, not an error.
    if (cb == 0 || Size() == 0 || m_position == Size())
        return S_OK;
    DWORD read = 0;
    HRESULT hr = m_message->ReadContent(m_position, cb, &read, static_cast<BYTE*>(pv), nullptr);
    if (SUCCEEDED(hr)) {
        m_position += read;
        *pcbRead = read;
        GetSystemTimeAsFileTime(&m_stat.atime);
    }
    return hr;
}

HRESULT CMailMsgStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (!m_bound)
        return E_UNEXPECTED;
    if (pcbWritten)
        *pcbWritten = 0;
    if (cb == 0)
        return S_OK;
    DWORD written = 0;
    HRESULT hr =
        m_message->WriteContent(m_position, cb, &written, static_cast<BYTE*>(const_cast<void*>(pv)), nullptr);
    if (SUCCEEDED(hr)) {
        m_position += written;
        // Overwriting inside the content leaves the size alone. With size 18 and position 18,
        // writing two bytes raises it to 20.
        if (m_position > Size())
            SetSizeField(m_position);
        if (pcbWritten)
            *pcbWritten = written;
        GetSystemTimeAsFileTime(&m_stat.mtime);
    }
    return hr;
}

HRESULT CMailMsgStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
    if (!m_bound)
        return E_UNEXPECTED;
    // One test refuses both kinds of bad move: a negative 64-bit value has a high part of at least
    // one set bit, and so has any value from 4 GiB up.
    if (dlibMove.HighPart != 0)
        return STG_E_WRITEFAULT;
    unsigned long long move = dlibMove.LowPart;
    switch (dwOrigin) {
    case STREAM_SEEK_SET:
        if (move > Size())
            return STG_E_WRITEFAULT;
        m_position = DWORD(move);
        break;
    case STREAM_SEEK_CUR:
        // The sum is made in 64 bits, so it cannot wrap. At position 4 of 10, a move of 7 gives 11
        // and is refused.
        if (m_position + move > Size())
            return STG_E_WRITEFAULT;
        m_position = DWORD(m_position + move);
        break;
    case STREAM_SEEK_END:
        // Only a move of zero passes, since a larger one would land past the end.
        if (Size() + move > Size())
            return STG_E_WRITEFAULT;
        m_position = Size();
        break;
    default:
        break;
    }
    if (plibNewPosition) {
        plibNewPosition->LowPart = m_position;
        plibNewPosition->HighPart = 0;
    }
    return S_OK;
}

HRESULT CMailMsgStream::SetSize(ULARGE_INTEGER libNewSize) {
    if (!m_bound)
        return E_UNEXPECTED;
    HRESULT hr = m_message->SetContentSize(libNewSize.LowPart, nullptr);
    if (SUCCEEDED(hr)) {
        SetSizeField(libNewSize.LowPart);
        if (m_position > Size())
            m_position = Size();
    }
    return hr;
}

HRESULT CMailMsgStream::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                               ULARGE_INTEGER* pcbWritten) {
    if (!m_bound)
        return E_UNEXPECTED;
    if (!pstm)
        return STG_E_INVALIDPOINTER;
    DWORD amount = cb.LowPart;
    // With size 10 and position 6, a request for 100 bytes is cut to 4.
    if (amount > Size() - m_position)
        amount = Size() - m_position;
    HRESULT hr = S_OK;
    DWORD read = 0;
    ULONG written = 0;
    bool readOk = true;
    if (amount != 0) {
        std::vector<BYTE> buffer;
        try {
            buffer.resize(amount);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        hr = m_message->ReadContent(m_position, amount, &read, buffer.data(), nullptr);
        readOk = SUCCEEDED(hr);
        if (readOk)
            hr = pstm->Write(buffer.data(), read, &written);
    }
    // After a failed read the position and both counts stay as they were.
    if (readOk) {
        m_position += read;
        if (pcbRead) {
            pcbRead->LowPart = read;
            pcbRead->HighPart = 0;
        }
        if (pcbWritten) {
            pcbWritten->LowPart = written;
            pcbWritten->HighPart = 0;
        }
    }
    return hr;
}

HRESULT CMailMsgStream::Commit(DWORD) {
    if (!m_bound)
        return E_UNEXPECTED;
    return m_message->Commit(nullptr);
}

HRESULT CMailMsgStream::Revert() {
    return E_NOTIMPL;
}

HRESULT CMailMsgStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
    return E_NOTIMPL;
}

HRESULT CMailMsgStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
    return E_NOTIMPL;
}

// Needs no message: it copies the cached record, which is all zeros for an unbound stream.
HRESULT CMailMsgStream::Stat(STATSTG* pstatstg, DWORD) {
    if (!pstatstg)
        return STG_E_INVALIDPOINTER;
    *pstatstg = m_stat;
    return S_OK;
}

HRESULT CMailMsgStream::Clone(IStream** ppstm) {
    if (ppstm)
        *ppstm = nullptr;
    return E_NOTIMPL;
}

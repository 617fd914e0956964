// Handle objects of the kernel facility: each names one slot of the machine's object
// table and holds this process's handle on it until the last reference goes.
#pragma once

#include "platform/base/Handle.h"
#include "platform/kernel/ObjectTable.h"

#include <memory>

namespace platform::kernel {

class KernelObject : public HandleObject {
public:
    explicit KernelObject(int32_t index) : index_(index) {}
    ~KernelObject() override {
        if (index_ >= 0)
            ReleaseHandle(index_);
    }
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    int32_t index() const { return index_; }

private:
    int32_t index_;
};

// The table slot behind a handle, or -1 (ERROR_INVALID_HANDLE set).
std::shared_ptr<KernelObject> ReferenceKernelObject(HANDLE handle);

} // namespace platform::kernel

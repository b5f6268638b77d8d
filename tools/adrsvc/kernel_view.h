// The library's live kernel view, owned for one command's run.
#ifndef ADRSVC_TOOL_KERNEL_VIEW_H
#define ADRSVC_TOOL_KERNEL_VIEW_H

#include <adrsvc.h>

#include "cli.h"

namespace adrsvc_tool {

class KernelView {
public:
    // flags: those of adrsvc_kernel_view_open_flags.
    explicit KernelView(uint32_t flags = 0) {
        if (const uint32_t st = adrsvc_kernel_view_open_flags(&view_, flags))
            fail("opening the kernel view", st);
    }
    ~KernelView() { adrsvc_kernel_view_close(view_); }
    KernelView(const KernelView &) = delete;
    KernelView &operator=(const KernelView &) = delete;
    adrsvc_kernel_view *get() const { return view_; }

private:
    adrsvc_kernel_view *view_ = nullptr;
};

}  // namespace adrsvc_tool

#endif

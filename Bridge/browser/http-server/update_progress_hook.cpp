/*
 * Keeps the hook in a single atomic pointer, so one thread can swap it while another reads it.
 */
#include "Bridge/browser/http-server/update_progress_hook.h"

#include <atomic>

namespace vantorix::service {
namespace {

std::atomic<UpdateProgressHook*> g_hook{nullptr};

}  // namespace

void SetUpdateProgressHook(UpdateProgressHook* hook) { g_hook.store(hook); }

UpdateProgressHook* GetUpdateProgressHook() { return g_hook.load(); }

}  // namespace vantorix::service

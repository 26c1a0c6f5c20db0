// The host's remote-call channel of the data acquisition service: a pipe in
// the heap, published under the service's registry entry so that the host
// finds its queues, and on boards with fast DAQ memory a staging buffer.
#include <cstring>

#include "daq/zkdaq.h"
#include "frame/board_init.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/rpc.h"
#include "host/vcm.h"
#include "platform/exit.h"

mpipe *ZkDaq_HostCommunicationInit(void *)
{
    mpipe *pipe = nullptr;
    if (mpipe_create(ZKDAQ_RPC_ENTRIES, ZKDAQ_RPC_ENTRY_SIZE, ZKDAQ_RPC_ENTRY_SIZE, 0, 0, 0, &pipe) < 0) {
        msg_error_printf(MSG_SM_HBLIB, 0, "ZkDaq_HostCommunicationInit: Error calling mpipe_create()");
        board::board_exit(1);
    }
    vcm_module_entry *daq = vcm_module_find(VCM_ID_DAQ, nullptr);
    vcm_module_entry *rpc = vcm_module_register(VCM_ID_DAQ_RPC, daq, "RPC Channel", 1, 0, 0, 0, 0, 0, 0, 0);
    void *block = vcm_cfg_malloc(sizeof(mpipe_description));
    if (!block) {
        // The host could never find the pipe: nobody is served over it.
        mpipe_destroy(pipe);
        return nullptr;
    }
    std::memset(block, 0, sizeof(mpipe_description));
    // Filled before it is published: a tool that comes while the image
    // starts finds the whole description or none.
    mpipe_save_address(pipe, block);
    vcm_memory_ptr_set(rpc, block, sizeof(mpipe_description));

    uint32_t size = 0, flags = 0;
    zk7310_daq_pp_info_get(&size, &flags, 0);
    if ((flags & ZKDAQ_MANAGER_FAST_MEMORY) == 0)
        return pipe;
    vcm_module_entry *mb =
        vcm_module_register(VCM_ID_DAQ_MBUFFER, daq, "MBuffer RPC Channel", 1, 0, 0, 0, 0, 0, 0, 0);
    auto *admin = static_cast<mbuffer_admin_block *>(vcm_cfg_malloc(sizeof(mbuffer_admin_block)));
    if (!admin) {
        msg_error_printf(MSG_SM_HBLIB, 0,
                         "ZkDaq_HostCommunicationInit: Error during mbuffer initialization (vcm_cfg_malloc() "
                         "failed).");
        board::board_exit(1);
    }
    std::memset(static_cast<void *>(admin), 0, sizeof(mbuffer_admin_block));
    mbuffer_create(pipe, ZKDAQ_MBUFFER_SIZE, admin);
    vcm_memory_ptr_set(mb, admin, sizeof(mbuffer_admin_block));
    return pipe;
}

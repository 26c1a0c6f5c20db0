// Acquisition lists under their servers.
#include "daq/daq_intern.h"
#include "daq/zkdaq.h"

int ZkDaq_CreateList(void *, uint32_t, const ZkDaq_object_handle *parent, ZkDaq_object_handle *)
{
    // Only a server owns lists; any other object read as one would be garbage.
    ZkDaq_server *s = ZkDaq_ServerOf(parent);
    if (!s)
        return ZKDAQ_ERR_HANDLE;
    return ZKDAQ_ERR_NULL;
}

int ZkDaq_DeleteList(void *, uint32_t, const ZkDaq_object_handle *) { return ZKDAQ_ERR_HANDLE; }
int ZkDaq_ActivateList(void *, uint32_t, const ZkDaq_object_handle *) { return ZKDAQ_ERR_HANDLE; }
int ZkDaq_DeactivateList(void *, uint32_t, const ZkDaq_object_handle *) { return ZKDAQ_ERR_HANDLE; }
int ZkDaq_ApplyListConfiguration(void *, uint32_t, const ZkDaq_object_handle *, const void **, uint32_t *)
{
    return ZKDAQ_ERR_HANDLE;
}
void ZkDaq_DeleteServerLists(void *, ZkDaq_server *) {}
int ZkDaq_ActivateServerLists(void *, ZkDaq_server *) { return 0; }
void ZkDaq_DeactivateServerLists(void *, ZkDaq_server *) {}
int ZkDaq_ListSet32(ZkDaq_list *, uint32_t, uint32_t) { return ZKDAQ_ERR_PARAMETER_ID; }
int ZkDaq_ListGet32(const ZkDaq_list *, uint32_t, uint32_t *) { return ZKDAQ_ERR_PARAMETER_ID; }
int ZkDaq_ListSet64(ZkDaq_list *, uint32_t, double) { return ZKDAQ_ERR_PARAMETER_ID; }
int ZkDaq_ListGet64(const ZkDaq_list *, uint32_t, double *) { return ZKDAQ_ERR_PARAMETER_ID; }
int ZkDaq_ListSetEquation(void *, ZkDaq_list *, uint32_t, ZkDaq_trigger_equation *) { return ZKDAQ_ERR_PARAMETER_ID; }
int ZkDaq_ListGetEquation(const ZkDaq_list *, uint32_t, ZkDaq_trigger_equation *, uint32_t)
{
    return ZKDAQ_ERR_PARAMETER_ID;
}
int ZkDaq_AddVariables(void *, uint32_t, const ZkDaq_object_handle *, uint32_t, const uint32_t *words)
{
    return words ? ZKDAQ_ERR_HANDLE : ZKDAQ_ERR_NULL;
}
int ZkDaq_ClearData(void *, uint32_t, const ZkDaq_object_handle *) { return ZKDAQ_ERR_HANDLE; }
int ZkDaq_StopAllLists(void *, ts_timestamp *t)
{
    ZkDaq_application *a = g_DaqManagerBG.first_application;
    if (!a || !a->foreground)
        return 0;
    *t = a->foreground->task_time;
    a->foreground->task_time = {0, 0};
    a->foreground->board_time = {0, 0};
    return 0;
}
void ZkDaq_FreeServiceGroups(ZkDaq_application *) {}
void ZkDaq_PacketDescriptorWord(const ZkDaq_object_handle *, uint32_t *) {}
int ZkDaq_SelectPacketTransport()
{
    g_DaqManagerBG.flags |= ZKDAQ_MANAGER_PACKETS;
    return 0;
}

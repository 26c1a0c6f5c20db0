// What the parts of the data acquisition service share among themselves and
// tests reach; the host-facing records are in daq/zkdaq.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daq/zkdaq.h"
#include "daq/zkpkt.h"

// A zero-filled block of the board heap, or null.
void *ZkDaq_zalloc(size_t n);

// ---- packet transport: the handle pool the far side finds ----

// Forgets the transport's pool and start-ups (the memory went with a reset).
void ZkDaq_ForgetTransport();

// ---- lists as the manager reaches them ----

// Ends the recording of every list of the first application that asks for it
// at application stop, and zeroes the foreground table's time stamps.
int ZkDaq_StopAllLists(void *ctx, ts_timestamp *t);
// Frees the service groups of an application (its lists are gone).
void ZkDaq_FreeServiceGroups(ZkDaq_application *a);

// Call 6's second reply word for a list while the packet transport carries
// the data: its connection's port and handle number. Unchanged otherwise.
void ZkDaq_PacketDescriptorWord(const ZkDaq_object_handle *h, uint32_t *word);

// ---- servers as the lists reach them ----

// Deletes every list of the server (its first list first).
void ZkDaq_DeleteServerLists(void *ctx, ZkDaq_server *s);
// Activates the server's lists in chain order: 0, or the first failure.
int ZkDaq_ActivateServerLists(void *ctx, ZkDaq_server *s);
void ZkDaq_DeactivateServerLists(void *ctx, ZkDaq_server *s);

// ---- list parameters (the server's are in daq_param.cpp) ----

struct ZkDaq_list;
int ZkDaq_ListSet32(ZkDaq_list *l, uint32_t id, uint32_t value);
int ZkDaq_ListGet32(const ZkDaq_list *l, uint32_t id, uint32_t *value);
int ZkDaq_ListSet64(ZkDaq_list *l, uint32_t id, double value);
int ZkDaq_ListGet64(const ZkDaq_list *l, uint32_t id, double *value);
int ZkDaq_ListSetEquation(void *ctx, ZkDaq_list *l, uint32_t id, ZkDaq_trigger_equation *eq);
int ZkDaq_ListGetEquation(const ZkDaq_list *l, uint32_t id, ZkDaq_trigger_equation *eq, uint32_t capacity);

// ---- lists as the host operations reach them ----

int ZkDaq_CreateList(void *ctx, uint32_t reserved, const ZkDaq_object_handle *parent, ZkDaq_object_handle *out);
int ZkDaq_DeleteList(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_ActivateList(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_DeactivateList(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_ApplyListConfiguration(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h,
                                 const void **descriptor, uint32_t *completion);

// Sets bit 1 of the manager's flags (the data channels use the packet
// transport); 0, or a code when the switch cannot be made safely.
int ZkDaq_SelectPacketTransport();

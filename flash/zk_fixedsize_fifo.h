// Rings of fixed-size elements that live wholly in one block of shared
// memory, header included (write count, read count, capacity, element size;
// big-endian words), for one writer and one reader on either side of the
// memory without locks. The handle is the block's address. Also the record
// FIFO wrappers of the USB flight recorder (8-byte elements) and the message
// FIFO (120-byte elements at 0x367E000) whose texts the recorder's background
// step turns into board messages.
#pragma once

#include <cstdint>

enum : uint32_t {
    ZK_FIFO_HEADER = 16,
    ZK_USB_MSG_FIFO_ADDR = 0x0367E000u,
    ZK_USB_MSG_FIFO_SIZE = 8192,
    ZK_USB_MSG_ELEMENT = 120,
    ZK_USB_MSG_TEXT = 110,  // 109 characters and the NUL
};

struct zk_usb_flrec_msg_element {
    uint8_t type[4];    // big-endian: 2 warning, else information
    uint8_t number[4];  // big-endian message number
    char text[ZK_USB_MSG_TEXT];
    char tilde;         // '~'
    char nul;
};
static_assert(sizeof(zk_usb_flrec_msg_element) == ZK_USB_MSG_ELEMENT);

extern "C" {
extern void *pMsgFifo;
}

void *zk_fixedsize_fifo_init(uint32_t block_size, void *memory, uint32_t element_size);
void *zk_fixedsize_fifo_init_virtual(uint32_t block_size, void *memory, uint32_t element_size);
uint32_t zk_fixedsize_fifo_is_initialized(uint32_t block_size, const void *memory, uint32_t element_size);
void *zk_fixedsize_fifo_open(uint32_t block_size, void *memory);
uint32_t zk_fixedsize_fifo_write(void *fifo, uint32_t n, const void *source);
uint32_t zk_fixedsize_fifo_read(void *fifo, uint32_t n, void *destination);
void *zk_fixedsize_fifo_get_readptr(void *fifo, uint32_t max, uint32_t *count);
void zk_fixedsize_fifo_proceed_readptr(void *fifo, uint32_t n);
void *zk_fixedsize_fifo_get_writeptr(void *fifo, uint32_t max, uint32_t *count);
void zk_fixedsize_fifo_proceed_writeptr(void *fifo, uint32_t n);
uint32_t zk_fixedsize_fifo_size(const void *fifo);
uint32_t zk_fixedsize_fifo_available(const void *fifo);
uint32_t zk_fixedsize_fifo_free(const void *fifo);

void *zkflrec_usb_fifo_init(uint32_t block_size, void *memory);
void *zkflrec_usb_fifo_init_virtual(uint32_t block_size, void *memory);
void *zkflrec_usb_fifo_open(uint32_t block_size, void *memory);
uint32_t zkflrec_usb_fifo_write(void *fifo, uint32_t n, const void *source);
uint32_t zkflrec_usb_fifo_read(void *fifo, uint32_t n, void *destination);
void *zkflrec_usb_fifo_get_readptr(void *fifo, uint32_t max, uint32_t *count);
void zkflrec_usb_fifo_proceed_readptr(void *fifo, uint32_t n);
void *zkflrec_usb_fifo_get_writeptr(void *fifo, uint32_t max, uint32_t *count);
void zkflrec_usb_fifo_proceed_writeptr(void *fifo, uint32_t n);
uint32_t zkflrec_usb_fifo_size(const void *fifo);
uint32_t zkflrec_usb_fifo_free(const void *fifo);
uint32_t zkflrec_usb_fifo_available(const void *fifo);

int zk_usb_flrec_msg_init(int reinitialise);
int zk_usb_flrec_msg_send(uint32_t type, uint32_t number, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int zk_usb_flrec_msg_receive(zk_usb_flrec_msg_element *out);

/* e2e-usbmon: records a USB bus through usbmon's binary interface into a pcap file
 * (LINKTYPE_USB_LINUX_MMAPPED, the record format Wireshark reads for usbmon captures) until it
 * is sent SIGTERM or SIGINT.
 *
 *   e2e-usbmon /dev/usbmonN FILE      (N = 0: every bus)
 *
 * Each record is the kernel's 64-byte usbmon header followed by the data it captured, as
 * MON_IOCX_GETX hands them out. Prints "e2e-usbmon: N records" when it stops. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* The binary interface of usbmon (Documentation/usb/usbmon.rst). */
struct usbmon_packet {
    uint64_t id;
    unsigned char type;
    unsigned char xfer_type;
    unsigned char epnum;
    unsigned char devnum;
    uint16_t busnum;
    char flag_setup;
    char flag_data;
    int64_t ts_sec;
    int32_t ts_usec;
    int32_t status;
    uint32_t length;
    uint32_t len_cap;
    unsigned char setup[8];
    int32_t interval;
    int32_t start_frame;
    uint32_t xfer_flags;
    uint32_t ndesc;
};

typedef char usbmon_packet_is_64_bytes[sizeof(struct usbmon_packet) == 64 ? 1 : -1];

struct mon_get_arg {
    struct usbmon_packet *hdr;
    void *data;
    size_t alloc;
};

#define MON_IOC_MAGIC 0x92
#define MON_IOCX_GETX _IOW(MON_IOC_MAGIC, 10, struct mon_get_arg)

enum { LINKTYPE_USB_LINUX_MMAPPED = 220, DATA_MAX = 65536 };

static volatile sig_atomic_t stop;

static void on_signal(int sig)
{
    (void)sig;
    stop = 1;
}

static int put32(FILE *out, uint32_t v) { return fwrite(&v, 4, 1, out) == 1 ? 0 : -1; }

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: e2e-usbmon /dev/usbmonN FILE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "e2e-usbmon: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    FILE *out = fopen(argv[2], "wb");
    if (out == NULL) {
        fprintf(stderr, "e2e-usbmon: %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    /* No SA_RESTART: the signal ends the blocking ioctl. */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    /* pcap file header in host byte order, which its magic number tells the reader. */
    put32(out, 0xA1B2C3D4);
    uint16_t version[2] = {2, 4};
    fwrite(version, sizeof version, 1, out);
    put32(out, 0);
    put32(out, 0);
    put32(out, 64 + DATA_MAX);
    put32(out, LINKTYPE_USB_LINUX_MMAPPED);
    fflush(out);

    static unsigned char data[DATA_MAX];
    struct usbmon_packet header;
    unsigned long records = 0;
    int status = 0;
    while (!stop) {
        struct mon_get_arg get = {&header, data, sizeof data};
        if (ioctl(fd, MON_IOCX_GETX, &get) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "e2e-usbmon: MON_IOCX_GETX: %s\n", strerror(errno));
            status = 1;
            break;
        }
        uint32_t captured = header.len_cap < sizeof data ? header.len_cap : (uint32_t)sizeof data;
        if (put32(out, (uint32_t)header.ts_sec) || put32(out, (uint32_t)header.ts_usec) ||
            put32(out, 64 + captured) || put32(out, 64 + header.length) ||
            fwrite(&header, sizeof header, 1, out) != 1 ||
            (captured > 0 && fwrite(data, captured, 1, out) != 1)) {
            fprintf(stderr, "e2e-usbmon: writing %s failed\n", argv[2]);
            status = 1;
            break;
        }
        ++records;
    }
    if (fclose(out) != 0)
        status = 1;
    close(fd);
    printf("e2e-usbmon: %lu records\n", records);
    return status;
}

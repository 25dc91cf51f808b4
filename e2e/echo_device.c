/* e2e-echo: the smallest device there is. Answers every output report read from the HID
 * gadget node with the same 64 bytes, so a read request comes back as its own reply. Proves
 * the USB/HID stack (gadget, dummy host controller, usbhid, hidraw or libusb) without the
 * emulator. Usage: e2e-echo [/dev/hidg0] */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "/dev/hidg0";
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "e2e-echo: %s: %s\n", path, strerror(errno));
        return 1;
    }
    unsigned char report[128];
    for (;;) {
        ssize_t n = read(fd, report, sizeof report);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        unsigned char reply[64] = {0};
        memcpy(reply, report, (size_t)n < sizeof reply ? (size_t)n : sizeof reply);
        if (write(fd, reply, sizeof reply) != (ssize_t)sizeof reply)
            break;
    }
    fprintf(stderr, "e2e-echo: stopped: %s\n", strerror(errno));
    return 0;
}

# Sourced by the guest's init: what each guest runs. One guest per plan; e2e/run boots them in
# parallel.

# The stack on its own: a device that echoes every report, and hidctl-test on top.
smoke() {
    scenario echo 30 e2e-echo check-transcript /e2e/expected/echo.txt hidctl-test
}

plan_hidraw() {
    backend hidraw
    smoke
}

plan_libusb() {
    backend libusb
    smoke
}

# Fails unless IMAGE is exactly SIZE bytes: qemu-system-i386 -bios maps the image's end at 4 GiB,
# so an image of any other size would put the reset vector elsewhere.
file(SIZE ${IMAGE} ACTUAL)
if(NOT ACTUAL EQUAL SIZE)
  message(FATAL_ERROR "${IMAGE} is ${ACTUAL} bytes, not ${SIZE}")
endif()

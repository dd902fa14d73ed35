#!/usr/bin/env python3
"""Writes a copy of a driver image whose second interface no tool finds: the
GUID it is installed under has its last byte changed, so
LocateProtocol(&gLoggerExProtocolGuid, ...) returns EFI_NOT_FOUND, as with a
driver that has only the first interface. For trying a tool's fall-back
path; any architecture's image. The copy is not signed (sign it again for
Secure Boot).

usage: scripts/first-interface-only.py DRIVER.efi OUT.efi
"""
import sys

# {7EF3F1BC-2D2B-4676-B668-0BD231BE1F83} as it lies in memory.
GUID = bytes.fromhex("BCF1F37E2B2D7646B6680BD231BE1F83")


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    data = open(argv[1], "rb").read()
    if data.count(GUID) != 1:
        sys.exit("first-interface-only: %s holds the second interface's GUID %d times, expected once"
                 % (argv[1], data.count(GUID)))
    with open(argv[2], "wb") as f:
        f.write(data.replace(GUID, GUID[:-1] + bytes([GUID[-1] ^ 0xFF])))


if __name__ == "__main__":
    main(sys.argv)

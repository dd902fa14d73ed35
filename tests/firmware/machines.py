"""The QEMU machines the firmware scenarios boot, and what differs between
them: the firmware and how QEMU starts it, the name the client is booted by,
how disks attach and must be laid out, how QEMU ends, what the client's
volume report shows, and how the firmware's console and exception dumps
look. harness.py takes its machine from here (--machine).

Stands alone (no import of harness.py).
"""
import os
import shutil
import struct
import subprocess

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
# Secure Boot on: the db holds Debian's test certificate PkKek-1-snakeoil.pem.
OVMF_SB_CODE = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd"
OVMF_SB_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
AAVMF_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
# The same code; these variables enrol the same snakeoil certificate as OVMF's.
AAVMF_SB_VARS = "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd"
UBOOT = "/usr/lib/u-boot"
OPENSBI = "/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_dynamic.bin"

PARTITION_START = 2048  # sectors: the first partition at 1 MiB, as partitioning tools put it


def make_fat_disk(path, label, volid, partitioned, kib=2048):
    """A FAT volume of kib KiB at path; partitioned, it is the only partition
    of an MBR disk (U-Boot looks for file systems in partitions only).
    Returns the image name for mtools' -i."""
    if not partitioned:
        subprocess.run(["mkfs.fat", "-C", "-n", label, "-i", volid, path, str(kib)], check=True,
                       stdout=subprocess.DEVNULL)
        return path
    sectors = kib * 2
    with open(path, "wb") as f:
        f.truncate((PARTITION_START + sectors) * 512)
        mbr = bytearray(512)
        # Active, type 0x0C (FAT32 LBA: U-Boot and mtools read the FAT type
        # from the volume itself), CHS fields saturated.
        mbr[446:462] = struct.pack("<B3sB3sII", 0x80, b"\xfe\xff\xff", 0x0C, b"\xfe\xff\xff", PARTITION_START, sectors)
        mbr[510:512] = b"\x55\xaa"
        f.write(mbr)
    subprocess.run(["mkfs.fat", "--offset", str(PARTITION_START), "-n", label, "-i", volid, path, str(kib)],
                   check=True, stdout=subprocess.DEVNULL)
    return "%s@@%d" % (path, PARTITION_START * 512)


class Machine:
    """One firmware on one QEMU machine.

    firmware(work, secure_boot): QEMU's arguments for the machine and its
    firmware, copying a variable store into work. attach: per disk kind
    ("virtio", the own volume; "usb"; "sata") the controllers it needs and
    its device, given %(drive)s and %(index)d. bootindex: the firmware boots
    and connects by QEMU's boot order. exit_args/exit_status: the device
    the client's DebugExit (client/arch.h) uses and QEMU's status for a
    value. labels, kinds: the client's volume report shows volume labels and
    tells PCI, USB and SATA apart (U-Boot's device paths have no such
    nodes). adds_cr: the console sends CR before every LF it is given
    (U-Boot's serial output), so a CR LF written through OutputString
    arrives as CR CR LF. exceptions: what the firmware prints when the
    image faults."""

    def __init__(self, name, arch, qemu, firmware, boot_name, attach, files, partitioned=False, bootindex=True,
                 exit_args=(), exit_status=None, labels=True, kinds=True, adds_cr=False, exceptions=(),
                 secure_boot_files=()):
        self.name, self.arch, self.qemu, self.firmware, self.boot_name = name, arch, qemu, firmware, boot_name
        self.attach, self.files, self.partitioned, self.bootindex = attach, files, partitioned, bootindex
        self.exit_args, self.exit_status = list(exit_args), exit_status or (lambda value: value)
        self.labels, self.kinds, self.adds_cr = labels, kinds, adds_cr
        self.exceptions, self.secure_boot_files = exceptions, secure_boot_files

    def console(self, raw):
        """The serial bytes as the firmware was given them: where the console
        adds a CR before each LF, every CR LF on the wire is one LF given."""
        return raw.replace(b"\r\n", b"\n") if self.adds_cr else raw

    def missing(self, secure_boot=False):
        """Firmware files and programs this machine needs that are not there."""
        need = [self.qemu] + list(self.files) + (list(self.secure_boot_files) if secure_boot else [])
        return [p for p in need if not (os.path.exists(p) if os.path.isabs(p) else shutil.which(p))]

    def report(self, kind, whose, ro, label):
        """The client's VOLUME line for a volume of kind ("pci", "usb", "sata")."""
        return (kind if self.kinds else "other", whose, ro, label if self.labels else "")

    def disk_args(self, disks):
        """-device and -drive arguments for (file, attach, readonly, bootindex, index[, device id])
        each: the controllers first, then each disk on its bus."""
        controllers, args = [], []
        for path, attach, readonly, bootindex, index, *device_id in disks:
            if attach not in self.attach:
                raise ValueError("%s has no %s disks" % (self.name, attach))
            needs, dev = self.attach[attach]
            controllers += [c for c in needs if c not in controllers]
            drive = "if=none,id=d%d,format=raw,file=%s" % (index, path)
            if readonly:
                drive += ",readonly=on"
            dev = dev % {"drive": "d%d" % index, "index": index}
            if bootindex is not None and self.bootindex:
                dev += ",bootindex=%d" % bootindex
            if device_id and device_id[0]:
                dev += ",id=" + device_id[0]
            args += ["-drive", drive, "-device", dev]
        return [a for c in controllers for a in ("-device", c)] + args


def ovmf(work, secure_boot):
    code, vars_src, machine = ((OVMF_SB_CODE, OVMF_SB_VARS, "q35,smm=on") if secure_boot
                               else (OVMF_CODE, OVMF_VARS, "q35"))
    vars_copy = os.path.join(work, "OVMF_VARS.fd")
    shutil.copyfile(vars_src, vars_copy)
    args = ["-machine", machine, "-accel", "tcg",
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy]
    if secure_boot:
        # Only SMM may write the variable store, so the OS cannot change the keys.
        args += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    return args


def aavmf(work, secure_boot):
    vars_copy = os.path.join(work, "AAVMF_VARS.fd")
    shutil.copyfile(AAVMF_SB_VARS if secure_boot else AAVMF_VARS, vars_copy)
    return ["-machine", "virt", "-cpu", "cortex-a57",
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + AAVMF_CODE,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy]


def uboot(*args):
    return lambda work, secure_boot: list(args)


def isa_debug_exit(value):
    return (value << 1) | 1


VIRTIO = ([], "virtio-blk-pci,drive=%(drive)s")
XHCI = (["qemu-xhci,id=xhci"], "usb-storage,bus=xhci.0,drive=%(drive)s")
# Semihosting's SYS_EXIT ends QEMU with the client's status.
SEMIHOSTING = ["-semihosting-config", "enable=on,target=native"]

MACHINES = {m.name: m for m in [
    # OVMF on q35, the machine every scenario runs on.
    Machine("ovmf", "x64", "qemu-system-x86_64", ovmf, "BOOTX64.EFI",
            {"virtio": VIRTIO, "usb": XHCI, "sata": ([], "ide-hd,bus=ide.%(index)d,drive=%(drive)s")},
            [OVMF_CODE, OVMF_VARS], exit_args=["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"],
            exit_status=isa_debug_exit, exceptions=(b"!!!! X64 Exception Type",),
            secure_boot_files=(OVMF_SB_CODE, OVMF_SB_VARS)),
    # ArmVirtQemu (Debian's qemu-efi-aarch64). The own volume on virtio-blk:
    # on virtio-scsi a read-only drive is still reported writable. Ends
    # QEMU through PSCI on ResetSystem.
    Machine("aavmf", "aarch64", "qemu-system-aarch64", aavmf, "BOOTAA64.EFI",
            {"virtio": VIRTIO, "usb": XHCI}, [AAVMF_CODE, AAVMF_VARS], exit_args=SEMIHOSTING,
            exceptions=(b"Synchronous Exception at", b"SError Exception at"), secure_boot_files=(AAVMF_SB_VARS,)),
    # U-Boot's qemu_arm64: distro boot finds \EFI\BOOT\BOOTAA64.EFI on the
    # first partition of virtio0; ResetSystem ends QEMU through PSCI. A
    # read-only drive is reported writable.
    Machine("uboot-arm64", "aarch64", "qemu-system-aarch64",
            uboot("-machine", "virt", "-cpu", "cortex-a57", "-bios", UBOOT + "/qemu_arm64/u-boot.bin"),
            "BOOTAA64.EFI", {"virtio": VIRTIO, "usb": (["usb-ehci,id=ehci"], "usb-storage,bus=ehci.0,drive=%(drive)s")},
            [UBOOT + "/qemu_arm64/u-boot.bin"], partitioned=True, bootindex=False, exit_args=SEMIHOSTING,
            labels=False, kinds=False, adds_cr=True, exceptions=(b"\"Synchronous Abort\" handler",)),
    # U-Boot's qemu-riscv64_smode in S-mode under OpenSBI (Debian's opensbi),
    # the RISC-V UEFI there is; the virt machine's test device ends QEMU, on
    # ResetSystem through SBI.
    Machine("uboot-riscv64", "riscv64", "qemu-system-riscv64",
            uboot("-machine", "virt", "-bios", OPENSBI, "-kernel", UBOOT + "/qemu-riscv64_smode/u-boot.bin"),
            "BOOTRISCV64.EFI", {"virtio": VIRTIO}, [OPENSBI, UBOOT + "/qemu-riscv64_smode/u-boot.bin"],
            partitioned=True, bootindex=False, labels=False, kinds=False, adds_cr=True,
            exceptions=(b"Unhandled exception",)),
]}

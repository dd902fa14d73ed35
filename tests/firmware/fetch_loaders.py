#!/usr/bin/env python3
"""Fetches Debian's GRUB (grub-efi-amd64-bin, grub-common) and systemd-boot
(systemd-boot-efi) from the system's package sources into DIR, for the
loader hand-off scenarios, and makes a standalone GRUB image with the
unpacked grub-mkstandalone, whose grub.cfg finds /vmlinuz and boots it with
`linux` (no initrd). Nothing is installed. Once DIR holds both loaders,
nothing is fetched again, so a build directory fetches once.

Exit status 0: DIR/grubx64.efi, DIR/systemd-bootx64.efi and DIR/PACKAGES are
there. 77, the test's skip code: no package source had them; DIR/UNAVAILABLE
says why, and the scenarios skip with that message. Anything else fails.
"""
import os
import shutil
import subprocess
import sys

from fetch_kernel import SKIP, unavailable

PACKAGES = ("grub-efi-amd64-bin", "grub-common", "systemd-boot-efi")
# The kernel's command line is the one the direct hand-off gives it.
GRUB_CFG = """search --no-floppy --file --set=root /vmlinuz
echo "GRUB: linux /vmlinuz"
linux /vmlinuz console=ttyS0 panic=-1
boot
"""
GRUB_MODULES = "part_gpt part_msdos fat search search_fs_file linux normal echo"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fetch_loaders.py DIR")
    out = os.path.abspath(sys.argv[1])
    grub, sdboot, listing = (os.path.join(out, n) for n in ("grubx64.efi", "systemd-bootx64.efi", "PACKAGES"))
    if all(os.path.exists(p) for p in (grub, sdboot, listing)):
        print("already fetched: " + " ".join(open(listing).read().split()))
        return 0
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    if shutil.which("apt-get") is None or shutil.which("dpkg-deb") is None:
        return unavailable(out, "apt-get and dpkg-deb are needed to fetch Debian's loader packages")
    scratch = os.path.join(out, "fetch")
    os.makedirs(scratch)
    res = subprocess.run(["apt-get", "download"] + list(PACKAGES), cwd=scratch,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    debs = sorted(f for f in os.listdir(scratch) if f.endswith(".deb"))
    if res.returncode != 0 or len(debs) != len(PACKAGES):
        shutil.rmtree(scratch)
        tail = " ".join(res.stdout.strip().splitlines()[-2:])
        return unavailable(out, "apt-get download %s failed (%d): %s" % (" ".join(PACKAGES), res.returncode, tail))
    tree = os.path.join(scratch, "tree")
    versions = []
    for deb in debs:
        path = os.path.join(scratch, deb)
        fields = subprocess.run(["dpkg-deb", "-f", path, "Package", "Version"], check=True,
                                stdout=subprocess.PIPE, text=True).stdout.split()
        versions.append("%s %s" % (fields[1], fields[3]))
        subprocess.run(["dpkg-deb", "-x", path, tree], check=True)
    cfg = os.path.join(scratch, "grub.cfg")
    with open(cfg, "w") as f:
        f.write(GRUB_CFG)
    # The modules the configuration needs, and neither fonts nor locales:
    # the image stays about 1 MB.
    res = subprocess.run([os.path.join(tree, "usr", "bin", "grub-mkstandalone"),
                          "--directory", os.path.join(tree, "usr", "lib", "grub", "x86_64-efi"),
                          "-O", "x86_64-efi", "-o", grub, "--modules", GRUB_MODULES,
                          "--install-modules", GRUB_MODULES + " boot configfile",
                          "--locales=", "--fonts=", "--themes=", "boot/grub/grub.cfg=" + cfg],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if res.returncode != 0:
        sys.exit("grub-mkstandalone failed (%d): %s" % (res.returncode, res.stdout.strip()))
    os.rename(os.path.join(tree, "usr", "lib", "systemd", "boot", "efi", "systemd-bootx64.efi"), sdboot)
    shutil.rmtree(scratch)
    with open(listing, "w") as f:
        f.write("\n".join(versions) + "\n")
    print("fetched %s: %s (%d bytes), %s (%d bytes)"
          % (", ".join(versions), grub, os.path.getsize(grub), sdboot, os.path.getsize(sdboot)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fetches the newest linux-image-6.1.0-N-amd64 package from the system's
package sources and unpacks its vmlinuz into DIR, for the kernel hand-off
scenarios. Nothing is installed. Once DIR holds a kernel, nothing is fetched
again, so a build directory fetches once.

Exit status 0: DIR/vmlinuz and DIR/PACKAGE (name and version) are there.
77, the test's skip code: no package source had the kernel; DIR/UNAVAILABLE
says why, and the scenarios skip with that message. Anything else fails.
"""
import os
import re
import shutil
import subprocess
import sys

SKIP = 77
NAME = re.compile(r"linux-image-6\.1\.0-(\d+)-amd64")


def unavailable(out, why):
    with open(os.path.join(out, "UNAVAILABLE"), "w") as f:
        f.write(why + "\n")
    print("SKIP: " + why)
    return SKIP


def newest():
    """The package with the highest ABI number in the package lists, or None."""
    res = subprocess.run(["apt-cache", "search", "--names-only", r"^linux-image-6\.1\.0-[0-9]+-amd64$"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    names = [ln.split(" ", 1)[0] for ln in res.stdout.splitlines() if NAME.fullmatch(ln.split(" ", 1)[0])]
    return max(names, key=lambda n: int(NAME.fullmatch(n).group(1))) if names else None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fetch_kernel.py DIR")
    out = os.path.abspath(sys.argv[1])
    vmlinuz, package = os.path.join(out, "vmlinuz"), os.path.join(out, "PACKAGE")
    if os.path.exists(vmlinuz) and os.path.exists(package):
        print("already fetched: " + open(package).read().strip())
        return 0
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    if shutil.which("apt-get") is None or shutil.which("dpkg-deb") is None:
        return unavailable(out, "apt-get and dpkg-deb are needed to fetch Debian's kernel package")
    name = newest()
    if name is None:
        return unavailable(out, "no linux-image-6.1.0-N-amd64 in the package lists (apt-get update fills them)")
    scratch = os.path.join(out, "fetch")
    os.makedirs(scratch)
    res = subprocess.run(["apt-get", "download", name], cwd=scratch,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    debs = [f for f in os.listdir(scratch) if f.endswith(".deb")]
    if res.returncode != 0 or len(debs) != 1:
        shutil.rmtree(scratch)
        tail = " ".join(res.stdout.strip().splitlines()[-2:])
        return unavailable(out, "apt-get download %s failed (%d): %s" % (name, res.returncode, tail))
    deb = os.path.join(scratch, debs[0])
    version = subprocess.run(["dpkg-deb", "-f", deb, "Version"], check=True,
                             stdout=subprocess.PIPE, text=True).stdout.strip()
    tree = os.path.join(scratch, "tree")
    subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
    release = name[len("linux-image-"):]
    os.rename(os.path.join(tree, "boot", "vmlinuz-" + release), vmlinuz)
    shutil.rmtree(scratch)  # the modules: hundreds of MB nothing here needs
    with open(package, "w") as f:
        f.write("%s %s\n" % (name, version))
    print("fetched %s %s: %s, %d bytes" % (name, version, vmlinuz, os.path.getsize(vmlinuz)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

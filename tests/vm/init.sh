#!/bin/busybox sh
# /init of the ARM machine's initramfs (busybox-static, armhf), the same for every kernel the
# machine boots. It loads the kernel's own modules when the kernel has any, finds the disks by
# their serial numbers, runs the job on the "payload" disk, writes everything the job left in
# /out as a tar stream onto the raw "out" disk and powers off.
#
# Power-off is `poweroff -n -f`: plain `poweroff -f` calls sync() first, which would write
# back every dirty page and hide a missing fsync from the power-cut check. Nothing here syncs
# /data. The tar stream reaches the out disk when tar closes it (the last close of a block
# device writes back its own cache), so the results survive without a sync of anything else.

# On Android's 3.10 kernel the applets busybox runs inside the shell crash (SIGSEGV) while that
# shell is PID 1. So PID 1 only runs this script again in a child shell and waits; the child
# ends by powering off. Should PID 1 ever get past it, PID 1 exits: the kernel panics, resets
# (panic=-1) and QEMU (-no-reboot) ends.
case $$ in
1)
  /bin/busybox sh /init
  exit 1
  ;;
esac

/bin/busybox mkdir -p /bin /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin

mount -t proc proc /proc
mkdir -p /kernel-sys /run /out /sys
if ! mount -t devtmpfs devtmpfs /dev 2>/dev/null; then
  # A kernel without devtmpfs: mdev makes the nodes of every device the kernel's sysfs lists,
  # reading it at /sys. Every device the jobs use exists by now (the disks, the loop devices
  # built into such a kernel), so no hotplug helper is needed later.
  mount -t tmpfs -o mode=0755 dev /dev
  mount -t sysfs sysfs /sys
  mdev -s
  umount /sys
fi
mount -t sysfs sysfs /kernel-sys
mount -t tmpfs -o mode=0755 run /run
# Kernel messages stay off the console; the host reads results from the out disk, the console
# only helps when a machine fails to finish.
echo 1 >/proc/sys/kernel/printk

# power_off: the last line on the console, then off. A kernel whose power-off only halts
# leaves QEMU running, and the host stops QEMU on that line; the pause lets the serial port
# send it before the halt stops the CPU.
power_off() {
  echo "vm-init: power off"
  sleep 0.1
  poweroff -n -f
}

die() {
  echo "vm-init: $*"
  power_off
}

# load_modules MODULE...: the kernel's own modules, when it has any; a kernel without a module
# directory has everything the machine needs built in.
load_modules() {
  [ -d "/lib/modules/$(uname -r)" ] || return 0
  modprobe -a "$@"
}

load_modules crc32c_generic virtio_pci virtio_blk virtio_net ext4 || die "modprobe failed"

# disk_by_serial SERIAL: the /dev node of the virtio disk with that serial number.
disk_by_serial() {
  local serial=$1 tries=0 block
  while [ $tries -lt 600 ]; do
    for block in /kernel-sys/block/vd*; do
      [ -e "$block/serial" ] || continue
      if [ "$(cat "$block/serial")" = "$serial" ] && [ -b "/dev/${block##*/}" ]; then
        echo "/dev/${block##*/}"
        return 0
      fi
    done
    tries=$((tries + 1))
    sleep 0.05
  done
  return 1
}

payload=$(disk_by_serial payload) || die "no payload disk"
out=$(disk_by_serial out) || die "no out disk"
mkdir -p /payload
mount -t ext4 -o ro "$payload" /payload || die "cannot mount the payload"

# shellcheck disable=SC1091
. /payload/job.sh
echo "vm-init: job status $?" >/out/init.log

tar -cf "$out" -C /out . || die "cannot write the results"
power_off

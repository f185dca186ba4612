#!/bin/busybox sh
# /init of the ARM machine's initramfs (busybox-static, armhf). It loads the kernel's own
# modules, finds the disks by their serial numbers, runs the job on the "payload" disk, writes
# everything the job left in /out as a tar stream onto the raw "out" disk and powers off.
#
# Power-off is `poweroff -n -f`: plain `poweroff -f` calls sync() first, which would write
# back every dirty page and hide a missing fsync from the power-cut check. Nothing here syncs
# /data. The tar stream reaches the out disk when tar closes it (the last close of a block
# device writes back its own cache), so the results survive without a sync of anything else.
/bin/busybox mkdir -p /bin /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin

mount -t proc proc /proc
mount -t devtmpfs devtmpfs /dev
mkdir -p /kernel-sys /run /out
mount -t sysfs sysfs /kernel-sys
mount -t tmpfs -o mode=0755 run /run
# Kernel messages stay off the console; the host reads results from the out disk, the console
# only helps when a machine fails to finish.
echo 1 >/proc/sys/kernel/printk

die() {
  echo "vm-init: $*"
  poweroff -n -f
}

modprobe -a crc32c_generic virtio_pci virtio_blk virtio_net ext4 || die "modprobe failed"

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
poweroff -n -f

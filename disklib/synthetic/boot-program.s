# Built-in loader of a primary boot record: 440 bytes of x86 real-mode code.
#
# The firmware loads the record at 0000:7C00 and jumps to it with the boot drive in DL. The loader moves
# itself to 0000:0600, picks the partition record whose status has bit 7 set, loads that partition's
# first sector to 0000:7C00 (BIOS disk extensions when present, else cylinder/head/sector), checks its
# 0x55 0xAA signature, enables the A20 line, offers the sector to a TCG BIOS for measurement and jumps
# to it with the drive in DL (and DS:SI on the chosen partition record).
#
# The file is assembled without linking, so every address is written as BASE plus a difference of two
# labels of this section (an assembly-time constant): no relocation may remain in the object.
        .intel_syntax noprefix
        .code16
        .text

        .set BASE, 0x0600               # where the loader runs after moving itself
        .set LOAD, 0x7C00               # where the firmware put it, and where the next sector goes
        .set TABLE, BASE + 446          # the four partition records of the moved copy
        .set LOADED_SIGNATURE, LOAD + 510

        # Scratch variables in free conventional memory below the moved copy.
        .set VAR_DRIVE, 0x0500          # byte: drive being read
        .set VAR_TRIES, 0x0501          # byte: attempts left on that drive
        .set VAR_EXT, 0x0502            # byte: 1 when the disk extensions serve the drive
        .set VAR_DAP, 0x0510            # 16-byte disk address packet of function 42h

        .set TRIES, 5
        .set TCPA, 0x41504354           # "TCPA" as the TCG BIOS answers it in EBX

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, LOAD
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, LOAD
        mov     di, BASE
        mov     cx, 256
        rep movsw
        # Far jump to the moved copy: 0000:BASE + (moved - start).
        .byte   0xEA
        .word   BASE + (moved - start)
        .word   0

moved:
        mov     byte ptr [VAR_DRIVE], dl

        # Find the bootable record; any status but 0 and bit 7 set means a damaged table.
        mov     si, TABLE
        mov     cx, 4
scan:
        mov     al, byte ptr [si]
        test    al, 0x80
        jnz     found
        test    al, al
        jnz     invalid_table
        add     si, 16
        loop    scan
        int     0x18                    # nothing bootable: the firmware's boot-failure handler
        jmp     halt

found:
        mov     bp, si                  # the chosen record, kept through the BIOS calls

load_drive:
        mov     byte ptr [VAR_TRIES], TRIES
        mov     byte ptr [VAR_EXT], 0
        mov     dl, byte ptr [VAR_DRIVE]
        mov     ah, 0x41                # are the disk extensions installed?
        mov     bx, 0x55AA
        int     0x13
        jc      read_sector
        cmp     bx, 0xAA55
        jne     read_sector
        test    cl, 1                   # packet-addressed access supported
        jz      read_sector
        mov     byte ptr [VAR_EXT], 1

read_sector:
        mov     dl, byte ptr [VAR_DRIVE]
        cmp     byte ptr [VAR_EXT], 0
        je      read_chs
        mov     si, VAR_DAP
        mov     word ptr [si], 0x0010   # packet size 16, reserved 0
        mov     word ptr [si + 2], 1    # one sector
        mov     word ptr [si + 4], LOAD # buffer offset
        mov     word ptr [si + 6], 0    # buffer segment
        mov     eax, dword ptr [bp + 8] # the partition's first sector
        mov     dword ptr [si + 8], eax
        mov     dword ptr [si + 12], 0
        mov     ah, 0x42
        int     0x13
        jnc     loaded
        jmp     retry

read_chs:
        mov     dh, byte ptr [bp + 1]   # head
        mov     cx, word ptr [bp + 2]   # sector in bits 0-5, cylinder in the rest
        mov     bx, LOAD
        mov     ax, 0x0201              # read one sector
        int     0x13
        jnc     loaded

retry:
        dec     byte ptr [VAR_TRIES]
        jz      drive_failed
        xor     ah, ah                  # reset the disk system before the next attempt
        mov     dl, byte ptr [VAR_DRIVE]
        int     0x13
        jmp     read_sector

drive_failed:
        cmp     byte ptr [VAR_DRIVE], 0x80
        je      load_error
        mov     byte ptr [VAR_DRIVE], 0x80   # start again on the first hard disk
        jmp     load_drive

loaded:
        cmp     word ptr [LOADED_SIGNATURE], 0xAA55
        jne     missing_os

        # A20 through the fast gate (port 92h); bit 0 would reset the machine, so keep it clear.
        in      al, 0x92
        test    al, 2
        jnz     measure
        or      al, 2
        and     al, 0xFE
        out     0x92, al

measure:
        mov     eax, 0xBB00             # TCG status check
        int     0x1A
        test    eax, eax
        jnz     boot
        cmp     ebx, TCPA
        jne     boot
        cmp     cx, 0x0102              # interface version 1.2 or later
        jb      boot
        mov     eax, 0xBB07             # compact hash, log and extend
        mov     ebx, TCPA
        mov     ecx, 512                # bytes measured
        mov     edx, 8                  # PCR 8
        xor     esi, esi
        xor     edi, edi
        mov     di, LOAD                # ES:DI = the loaded sector
        int     0x1A

boot:
        mov     dl, byte ptr [VAR_DRIVE]
        mov     si, bp                  # DS:SI = the chosen record, as loaded boot sectors expect
        .byte   0xEA                    # far jump to 0000:7C00
        .word   LOAD
        .word   0

invalid_table:
        mov     si, BASE + (msg_invalid - start)
        jmp     print
load_error:
        mov     si, BASE + (msg_load - start)
        jmp     print
missing_os:
        mov     si, BASE + (msg_missing - start)
print:
        lodsb
        test    al, al
        jz      halt
        mov     ah, 0x0E                # teletype output
        mov     bx, 0x0007
        int     0x10
        jmp     print
halt:
        hlt
        jmp     halt

msg_invalid:
        .asciz  "Invalid partition table"
msg_load:
        .asciz  "Error loading operating system"
msg_missing:
        .asciz  "Missing operating system"

        # The last three bytes: low bytes of the messages' offsets within the block.
        .org    437
        .byte   (msg_invalid - start) & 0xFF
        .byte   (msg_load - start) & 0xFF
        .byte   (msg_missing - start) & 0xFF

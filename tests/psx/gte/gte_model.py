#!/usr/bin/env python3
"""A model of the geometry transformation engine written from the published
description of its registers, FLAG bits, arithmetic and commands, with
Python's unbounded integers and explicit wrapping. Each input line is a case:
64 register values in hex (written in register order, skipping 15, 28, 29
and 31), then "C <word>" (a command), "W <reg> <value>" (a write) or "D <h> <sz>"
(the projection division alone, FLAG cleared first). Each output line: the
64 registers as read afterwards and the command's FLAG (0 for a write, the
quotient for a division), in hex.

usage: gte_model.py <cases file>
"""
import sys

M32 = 0xFFFFFFFF


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def s32(v):
    v &= M32
    return v - 0x100000000 if v & 0x80000000 else v


def s44(v):
    v &= (1 << 44) - 1
    return v - (1 << 44) if v & (1 << 43) else v


def asr(v, n):
    return v >> n  # Python's >> on ints is an arithmetic shift


def recip(i):
    return max(0, (0x40000 // (i + 0x100) + 1) // 2 - 0x101)


RECIP = [recip(i) for i in range(257)]


class Gte:
    def __init__(self):
        self.d = {}
        self.V = [[0, 0, 0] for _ in range(3)]
        self.rgbc = [0, 0, 0, 0]
        self.otz = 0
        self.IR = [0, 0, 0, 0]
        self.SXY = [[0, 0] for _ in range(3)]
        self.SZ = [0, 0, 0, 0]
        self.RGB = [[0, 0, 0, 0] for _ in range(3)]
        self.res1 = 0
        self.MAC = [0, 0, 0, 0]
        self.lzcs = 0
        self.lzcr = 0
        self.RT = [0] * 9
        self.LLM = [0] * 9
        self.LCM = [0] * 9
        self.TR = [0, 0, 0]
        self.BK = [0, 0, 0]
        self.FC = [0, 0, 0]
        self.ofx = self.ofy = 0
        self.h = 0
        self.dqa = 0
        self.dqb = 0
        self.zsf3 = self.zsf4 = 0
        self.flag = 0

    # -- register forms --------------------------------------------------
    def read(self, r):
        def pair(x, y):
            return ((y & 0xFFFF) << 16) | (x & 0xFFFF)

        def word4(b):
            return b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24

        if r in (0, 2, 4):
            v = self.V[r // 2]
            return pair(v[0], v[1])
        if r in (1, 3, 5):
            return self.V[r // 2][2] & M32
        if r == 6:
            return word4(self.rgbc)
        if r == 7:
            return self.otz
        if 8 <= r <= 11:
            return self.IR[r - 8] & M32
        if 12 <= r <= 15:
            s = self.SXY[min(r - 12, 2)]
            return pair(s[0], s[1])
        if 16 <= r <= 19:
            return self.SZ[r - 16] & M32
        if 20 <= r <= 22:
            return word4(self.RGB[r - 20])
        if r == 23:
            return self.res1 & M32
        if 24 <= r <= 27:
            return self.MAC[r - 24] & M32
        if r in (28, 29):
            def c(v):
                return min(max(v >> 7, 0), 31)
            return c(self.IR[1]) | c(self.IR[2]) << 5 | c(self.IR[3]) << 10
        if r == 30:
            return self.lzcs & M32
        if r == 31:
            return self.lzcr & M32
        for base, m in ((32, self.RT), (40, self.LLM), (48, self.LCM)):
            if base <= r <= base + 4:
                k = r - base
                if k == 4:
                    return m[8] & M32
                return pair(m[2 * k], m[2 * k + 1])
        if 37 <= r <= 39:
            return self.TR[r - 37] & M32
        if 45 <= r <= 47:
            return self.BK[r - 45] & M32
        if 53 <= r <= 55:
            return self.FC[r - 53] & M32
        if r == 56:
            return self.ofx & M32
        if r == 57:
            return self.ofy & M32
        if r == 58:
            return s16(self.h) & M32
        if r == 59:
            return self.dqa & M32
        if r == 60:
            return self.dqb & M32
        if r == 61:
            return self.zsf3 & M32
        if r == 62:
            return self.zsf4 & M32
        if r == 63:
            return self.flag
        return 0

    def write(self, r, v):
        v &= M32
        if r in (0, 2, 4):
            self.V[r // 2][0] = s16(v)
            self.V[r // 2][1] = s16(v >> 16)
        elif r in (1, 3, 5):
            self.V[r // 2][2] = s16(v)
        elif r == 6:
            self.rgbc = [(v >> (8 * i)) & 0xFF for i in range(4)]
        elif r == 7:
            self.otz = v & 0xFFFF
        elif 8 <= r <= 11:
            self.IR[r - 8] = s16(v)
        elif 12 <= r <= 15:
            if r == 15:
                self.SXY[0] = list(self.SXY[1])
                self.SXY[1] = list(self.SXY[2])
                r = 14
            self.SXY[r - 12] = [s16(v), s32(v) >> 16]
        elif 16 <= r <= 19:
            self.SZ[r - 16] = v & 0xFFFF
        elif 20 <= r <= 22:
            self.RGB[r - 20] = [(v >> (8 * i)) & 0xFF for i in range(4)]
        elif r == 23:
            self.res1 = s32(v)
        elif 24 <= r <= 27:
            self.MAC[r - 24] = s32(v)
        elif r == 28:
            self.IR[1] = (v & 0x1F) << 7
            self.IR[2] = ((v >> 5) & 0x1F) << 7
            self.IR[3] = ((v >> 10) & 0x1F) << 7
        elif r in (29, 31):
            pass
        elif r == 30:
            self.lzcs = s32(v)
            bit = (v >> 31) & 1
            n = 0
            while n < 32 and ((v >> (31 - n)) & 1) == bit:
                n += 1
            self.lzcr = n
        elif 32 <= r <= 52:
            for base, m in ((32, self.RT), (40, self.LLM), (48, self.LCM)):
                if base <= r <= base + 4:
                    k = r - base
                    if k == 4:
                        m[8] = s16(v)
                    else:
                        m[2 * k] = s16(v)
                        m[2 * k + 1] = s32(v) >> 16
                    return
            if 37 <= r <= 39:
                self.TR[r - 37] = s32(v)
            elif 45 <= r <= 47:
                self.BK[r - 45] = s32(v)
        elif 53 <= r <= 55:
            self.FC[r - 53] = s32(v)
        elif r == 56:
            self.ofx = s32(v)
        elif r == 57:
            self.ofy = s32(v)
        elif r == 58:
            self.h = v & 0xFFFF
        elif r == 59:
            self.dqa = s16(v)
        elif r == 60:
            self.dqb = s32(v)
        elif r == 61:
            self.zsf3 = s16(v)
        elif r == 62:
            self.zsf4 = s16(v)
        elif r == 63:
            self.flag = (v & 0x7FFFF000) | (0x80000000 if v & 0x7F87E000 else 0)

    # -- arithmetic ------------------------------------------------------
    def bit(self, n):
        self.flag |= 1 << n

    def mac_sum(self, i, terms):
        acc = 0
        for t in terms:
            acc += t
            if acc > 0x7FFFFFFFFFF:
                self.bit(31 - i)
            if acc < -0x80000000000:
                self.bit(28 - i)
            acc = s44(acc)
        return acc

    def sh(self, v):
        return s32(asr(v, 12) if self.sf else v)

    def lim_ir(self, i, v, lower=None):
        lo = (0 if self.lm else -0x8000) if lower is None else lower
        if v < lo:
            self.bit(25 - i)
            return lo
        if v > 0x7FFF:
            self.bit(25 - i)
            return 0x7FFF
        return v

    def lim_col(self, i, mac):
        c = asr(mac, 4)
        if c < 0 or c > 255:
            self.bit(22 - i)
            return 0 if c < 0 else 255
        return c

    def push_colour(self):
        c = [self.lim_col(i, self.MAC[i]) for i in (1, 2, 3)] + [self.rgbc[3]]
        self.RGB = [self.RGB[1], self.RGB[2], c]

    def mac0(self, v):
        if v > 0x7FFFFFFF:
            self.bit(16)
        if v < -0x80000000:
            self.bit(15)
        self.MAC[0] = s32(v)

    def lim_z(self, v):
        if v < 0 or v > 0xFFFF:
            self.bit(18)
            return 0 if v < 0 else 0xFFFF
        return v

    def lim_screen(self, v, b):
        s = asr(v, 16)
        if s < -0x400 or s > 0x3FF:
            self.bit(b)
            return -0x400 if s < 0 else 0x3FF
        return s

    def lim_ir0(self, v):
        s = asr(v, 12)
        if s < 0 or s > 0x1000:
            self.bit(12)
            s = 0 if s < 0 else 0x1000
        self.IR[0] = s

    def divide(self, h, sz):
        if h >= 2 * sz:
            self.bit(17)
            return 0x1FFFF
        z = 0
        while z < 16 and not (sz << z) & 0x8000:
            z += 1
        n = h << z
        d = sz << z
        u = RECIP[(d - 0x7FC0) >> 7] + 0x101
        d = (0x2000080 - d * u) >> 8
        d = (0x80 + d * u) >> 8
        return min(0x1FFFF, (n * d + 0x8000) >> 16)

    # M x v + T
    def mvt(self, m, v, t):
        for i in (1, 2, 3):
            row = m[3 * (i - 1):3 * i]
            s = self.mac_sum(i, [t[i - 1] * 0x1000, row[0] * v[0], row[1] * v[1], row[2] * v[2]])
            self.MAC[i] = self.sh(s)
            self.IR[i] = self.lim_ir(i, self.MAC[i])

    def dpc(self, ins):
        for i in (1, 2, 3):
            self.MAC[i] = self.sh(self.mac_sum(i, [self.FC[i - 1] * 0x1000 - ins[i - 1]]))
            self.IR[i] = self.lim_ir(i, self.MAC[i], -0x8000)
            self.MAC[i] = self.sh(self.mac_sum(i, [self.IR[i] * self.IR[0] + ins[i - 1]]))
            self.IR[i] = self.lim_ir(i, self.MAC[i])
        self.push_colour()

    def light(self, n):
        self.mvt(self.LLM, list(self.V[n]), [0, 0, 0])

    def colour_matrix(self):
        self.mvt(self.LCM, [self.IR[1], self.IR[2], self.IR[3]], self.BK)

    def colour_mul(self):
        for i in (1, 2, 3):
            self.MAC[i] = self.sh(self.rgbc[i - 1] * self.IR[i] * 16)
            self.IR[i] = self.lim_ir(i, self.MAC[i])
        self.push_colour()

    def cdp(self):
        self.colour_matrix()
        self.dpc([(self.rgbc[k] * self.IR[k + 1]) << 4 for k in range(3)])

    def project(self, n):
        v = self.V[n]
        sums = []
        for i in (1, 2, 3):
            row = self.RT[3 * (i - 1):3 * i]
            s = self.mac_sum(i, [self.TR[i - 1] * 0x1000, row[0] * v[0], row[1] * v[1], row[2] * v[2]])
            sums.append(s)
            self.MAC[i] = self.sh(s)
        self.IR[1] = self.lim_ir(1, self.MAC[1])
        self.IR[2] = self.lim_ir(2, self.MAC[2])
        lo = 0 if self.lm else -0x8000
        self.IR[3] = min(max(self.MAC[3], lo), 0x7FFF)
        z = asr(sums[2], 12)
        if z < -0x8000 or z > 0x7FFF:
            self.bit(22)
        self.SZ = self.SZ[1:] + [self.lim_z(z)]
        q = self.divide(self.h, self.SZ[3])
        x = q * self.IR[1] + self.ofx
        self.mac0(x)
        sx = self.lim_screen(x, 14)
        y = q * self.IR[2] + self.ofy
        self.mac0(y)
        sy = self.lim_screen(y, 13)
        self.SXY = [self.SXY[1], self.SXY[2], [sx, sy]]
        return q

    def depth(self, q):
        v = q * self.dqa + self.dqb
        self.mac0(v)
        self.lim_ir0(v)

    def command(self, word):
        op = word & 0x3F
        self.sf = (word >> 19) & 1
        self.lm = (word >> 10) & 1
        self.flag = 0
        R, G, B = self.rgbc[0], self.rgbc[1], self.rgbc[2]
        if op == 0x01:
            self.depth(self.project(0))
        elif op == 0x30:
            q = 0
            for n in range(3):
                q = self.project(n)
            self.depth(q)
        elif op == 0x06:
            (x0, y0), (x1, y1), (x2, y2) = self.SXY
            self.mac0(x0 * y1 + x1 * y2 + x2 * y0 - x0 * y2 - x1 * y0 - x2 * y1)
        elif op == 0x0C:
            ir1, ir2, ir3 = self.IR[1], self.IR[2], self.IR[3]
            r11, r22, r33 = self.RT[0], self.RT[4], self.RT[8]
            self.MAC[1] = self.sh(self.mac_sum(1, [r22 * ir3, -r33 * ir2]))
            self.MAC[2] = self.sh(self.mac_sum(2, [r33 * ir1, -r11 * ir3]))
            self.MAC[3] = self.sh(self.mac_sum(3, [r11 * ir2, -r22 * ir1]))
            for i in (1, 2, 3):
                self.IR[i] = self.lim_ir(i, self.MAC[i])
        elif op == 0x10:
            self.dpc([R << 16, G << 16, B << 16])
        elif op == 0x11:
            self.dpc([self.IR[1] << 12, self.IR[2] << 12, self.IR[3] << 12])
        elif op == 0x29:
            self.dpc([(R * self.IR[1]) << 4, (G * self.IR[2]) << 4, (B * self.IR[3]) << 4])
        elif op == 0x14:
            self.cdp()
        elif op in (0x13, 0x16):
            for n in range(1 if op == 0x13 else 3):
                self.light(n)
                self.cdp()
        elif op == 0x1C:
            self.colour_matrix()
            self.colour_mul()
        elif op in (0x1B, 0x3F):
            for n in range(1 if op == 0x1B else 3):
                self.light(n)
                self.colour_matrix()
                self.colour_mul()
        elif op in (0x1E, 0x20):
            for n in range(1 if op == 0x1E else 3):
                self.light(n)
                self.colour_matrix()
                self.push_colour()
        elif op == 0x28:
            for i in (1, 2, 3):
                self.MAC[i] = self.sh(self.mac_sum(i, [self.IR[i] * self.IR[i]]))
                self.IR[i] = self.lim_ir(i, self.MAC[i])
        elif op == 0x2A:
            for _ in range(3):
                c = self.RGB[0]
                self.dpc([c[0] << 16, c[1] << 16, c[2] << 16])
        elif op in (0x2D, 0x2E):
            if op == 0x2D:
                s = self.zsf3 * (self.SZ[1] + self.SZ[2] + self.SZ[3])
            else:
                s = self.zsf4 * (self.SZ[0] + self.SZ[1] + self.SZ[2] + self.SZ[3])
            self.mac0(s)
            self.otz = self.lim_z(asr(s, 12))
        elif op == 0x3D:
            for i in (1, 2, 3):
                self.MAC[i] = self.sh(self.mac_sum(i, [self.IR[0] * self.IR[i]]))
                self.IR[i] = self.lim_ir(i, self.MAC[i])
            self.push_colour()
        elif op == 0x3E:
            for i in (1, 2, 3):
                base = self.MAC[i] << 12 if self.sf else self.MAC[i]
                self.MAC[i] = self.sh(self.mac_sum(i, [base, self.IR[0] * self.IR[i]]))
                self.IR[i] = self.lim_ir(i, self.MAC[i])
            self.push_colour()
        elif op == 0x12:
            mx, vx, tx = (word >> 17) & 3, (word >> 15) & 3, (word >> 13) & 3
            if mx == 0:
                m = self.RT
            elif mx == 1:
                m = self.LLM
            elif mx == 2:
                m = self.LCM
            else:
                m = [-(R << 4), R << 4, self.IR[0]] + [self.RT[2]] * 3 + [self.RT[4]] * 3
            v = [self.IR[1], self.IR[2], self.IR[3]] if vx == 3 else list(self.V[vx])
            if tx == 2:
                for i in (1, 2, 3):
                    row = m[3 * (i - 1):3 * i]
                    self.MAC[i] = self.sh(self.mac_sum(i, [self.FC[i - 1] * 0x1000, row[0] * v[0]]))
                    self.IR[i] = self.lim_ir(i, self.MAC[i], -0x8000)
                    self.MAC[i] = self.sh(self.mac_sum(i, [row[1] * v[1], row[2] * v[2]]))
                    self.IR[i] = self.lim_ir(i, self.MAC[i])
            else:
                t = self.TR if tx == 0 else self.BK if tx == 1 else [0, 0, 0]
                self.mvt(m, v, t)
        if self.flag & 0x7F87E000:
            self.flag |= 0x80000000
        return self.flag


SKIP = (15, 28, 29, 31)


def main():
    out = []
    for line in open(sys.argv[1]):
        f = line.split()
        if not f:
            continue
        g = Gte()
        regs = [int(x, 16) for x in f[:64]]
        for r in range(64):
            if r not in SKIP:
                g.write(r, regs[r])
        result = 0
        if f[64] == "C":
            result = g.command(int(f[65], 16))
        elif f[64] == "D":
            g.flag = 0
            result = g.divide(int(f[65], 16), int(f[66], 16))
        else:
            g.write(int(f[65], 16), int(f[66], 16))
        out.append(" ".join("%x" % g.read(r) for r in range(64)) + " %x" % result)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

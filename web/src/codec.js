// The register words a forwarder serves for a value: the point's data type,
// byte order and scale, the same conversion the Modbus slave applies.
const swap = (w) => ((w & 0xff) << 8) | ((w >> 8) & 0xff)
const roundAway = (x) => (x < 0 ? -Math.round(-x) : Math.round(x))

function split32(word, order) {
  const hi = (word >>> 16) & 0xffff
  const lo = word & 0xffff
  switch ((order || '').trim().toUpperCase()) {
    case '':
    case 'ABCD':
      return [hi, lo]
    case 'CDAB':
      return [lo, hi]
    case 'BADC':
      return [swap(hi), swap(lo)]
    case 'DCBA':
      return [swap(lo), swap(hi)]
    default:
      return null
  }
}

export function encodeRegisters(value, point) {
  if (!point || typeof value !== 'number' || !isFinite(value)) return null
  const scale = point.scale || 1
  const raw = value / scale
  switch ((point.data_type || '').toLowerCase()) {
    case 'uint16': case 'u16': case 'uint': case 'int16': case 'i16': case 'int':
      return [roundAway(raw) & 0xffff]
    case 'uint32': case 'u32': case 'int32': case 'i32':
      return split32(Number(BigInt.asUintN(32, BigInt(roundAway(raw)))), point.byte_order)
    case 'float32': case 'float': {
      const b = new DataView(new ArrayBuffer(4))
      b.setFloat32(0, raw)
      return split32(b.getUint32(0), point.byte_order)
    }
    default:
      return null
  }
}

export const hex = (w) => '0x' + w.toString(16).toUpperCase().padStart(4, '0')

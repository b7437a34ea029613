// The host's H.264 stream decoded with the browser's WebCodecs decoder
// straight onto the canvas. Frames go to the decoder as they arrive; a
// decoder that falls behind sheds delta frames and waits for a key frame.

const NOT_H264 = "This computer sent a picture this browser can't show (not H.264).";
const NO_WEBCODECS = "This browser can't decode video (no WebCodecs). Use Chrome or Chromium.";

function hex2(n) { return n.toString(16).padStart(2, '0'); }

// The first NAL unit of a type after a three-byte start code.
function findNal(b, type) {
  for (let i = 0; i + 3 < b.length; i++) {
    if (b[i] === 0 && b[i + 1] === 0 && b[i + 2] === 1 && (b[i + 3] & 0x1F) === type) {
      let end = b.length;
      for (let j = i + 3; j + 2 < b.length; j++) {
        if (b[j] === 0 && b[j + 1] === 0 && (b[j + 2] === 1 || (b[j + 2] === 0 && b[j + 3] === 1))) { end = j; break; }
      }
      return b.subarray(i + 3, end);
    }
  }
  return null;
}

export class Video {
  // on: {size(w, h), keyRequest(), error(text)}
  constructor(canvas, on) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d', { alpha: false, desynchronized: true });
    this.on = on;
    this.decoder = null;
    this.config = null;
    this.params = null;
    this.waitKey = true;
    this.gaveUp = false;
    this.received = 0;
    this.decoded = 0;
    this.decodeMs = 0;
    this.inFlight = new Map();
    this.lastAsk = -Infinity;
    this.w = 0; this.h = 0;
  }

  configure(p) {
    if (p.length < 9) return;
    const d = new DataView(p.buffer, p.byteOffset, p.byteLength);
    const codec = p[0], w = d.getUint32(1), h = d.getUint32(5);
    this.close();
    this.gaveUp = false;
    if (codec !== 1) { this.gaveUp = true; return this.on.error(NOT_H264); }
    if (typeof VideoDecoder === 'undefined') { this.gaveUp = true; return this.on.error(NO_WEBCODECS); }
    this.params = p.slice(9);
    const sps = findNal(this.params, 7);
    const str = sps && sps.length > 3 ? 'avc1.' + hex2(sps[1]) + hex2(sps[2]) + hex2(sps[3]) : 'avc1.42e01f';
    this.config = { codec: str, optimizeForLatency: true, codedWidth: w, codedHeight: h };
    this.open();
    this.resize(w, h);
  }

  open() {
    this.decoder = new VideoDecoder({
      output: (frame) => this.output(frame),
      error: (e) => this.error(e),
    });
    try {
      this.decoder.configure(this.config);
    } catch (e) {
      this.error(e);
      return;
    }
    this.waitKey = true;
  }

  resize(w, h) {
    if (w === this.w && h === this.h) return;
    this.w = w; this.h = h;
    this.canvas.width = w;
    this.canvas.height = h;
    this.on.size(w, h);
  }

  frame(p) {
    this.received++;
    if (!this.decoder || this.gaveUp || this.decoder.state !== 'configured' || p.length < 13) return;
    const d = new DataView(p.buffer, p.byteOffset, p.byteLength);
    const flags = p[4];
    const key = (flags & 1) !== 0;
    const ts = Number(d.getBigUint64(5));
    let data = p.subarray(13 + (flags & 2 ? 20 : 0));
    if (!key && (this.waitKey || this.decoder.decodeQueueSize > 4)) {
      this.waitKey = true;
      this.askKey();
      return;
    }
    if (key) {
      this.waitKey = false;
      if (!findNal(data, 7) && this.params && this.params.length) {
        const joined = new Uint8Array(this.params.length + data.length);
        joined.set(this.params);
        joined.set(data, this.params.length);
        data = joined;
      }
    }
    this.inFlight.set(ts, performance.now());
    try {
      this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: ts, data }));
    } catch (e) {
      this.error(e);
    }
  }

  output(frame) {
    try {
      if (frame.displayWidth !== this.w || frame.displayHeight !== this.h) this.resize(frame.displayWidth, frame.displayHeight);
      this.ctx.drawImage(frame, 0, 0, this.w, this.h);
      const began = this.inFlight.get(frame.timestamp);
      if (began !== undefined) {
        this.decodeMs = 0.9 * this.decodeMs + 0.1 * (performance.now() - began);
        this.inFlight.delete(frame.timestamp);
      }
      if (this.inFlight.size > 64) this.inFlight.clear();
      this.decoded++;
    } finally {
      frame.close();
    }
  }

  error(e) {
    const unsupported = e && (e.name === 'NotSupportedError' || /not supported/i.test(String(e.message)));
    if (unsupported || this.gaveUp) {
      this.gaveUp = true;
      this.close();
      this.on.error("This browser can't decode H.264 (" + (this.config ? this.config.codec : '') + '). Use Google Chrome, or a Chromium with H.264.');
      return;
    }
    try { if (this.decoder && this.decoder.state !== 'closed') this.decoder.close(); } catch { /* closed already */ }
    this.decoder = null;
    if (this.config) this.open();
    this.askKey();
  }

  askKey() {
    const now = performance.now();
    if (now - this.lastAsk < 500) return;
    this.lastAsk = now;
    this.on.keyRequest();
  }

  close() {
    try { if (this.decoder && this.decoder.state !== 'closed') this.decoder.close(); } catch { /* closed already */ }
    this.decoder = null;
    this.inFlight.clear();
  }
}

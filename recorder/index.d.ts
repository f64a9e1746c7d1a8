// Types of the "clipwriter" module: NV21 camera frames recorded into an H.264 MP4 file. One
// recording runs at a time; the methods return nothing and report problems as log lines.

/** Bytes as a script holds them: an ArrayBuffer, or a typed array, DataView or Buffer over one (its view only). */
export type Bytes = ArrayBuffer | ArrayBufferView;

/** Starts a recording of width x height frames into the MP4 file at path (refused while one runs). */
export function qmInitRecorder(width: number, height: number, frameRate: number, path: string): void;

/** Hands one NV21 frame (width x height x 3 / 2 bytes, else dropped) to the encoder; isEnd 1 ends the stream. */
export function qmPushFrameData(frame: Bytes, frameTime: number, isEnd: number): void;

/** Ends the recording and closes the file. */
export function qmReleaseRecorder(): void;

// Standard Base64 with padding, the form of every `…Base64` member on the wire.

import { AgentError } from "./errors.js";

const CHUNK = 0x8000;

/** Bytes to standard Base64 with padding. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += CHUNK) {
    binary += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  }
  return btoa(binary);
}

/** Standard Base64 to bytes; anything else is an `AgentError` "bad_response". */
export function base64ToBytes(text: string): Uint8Array {
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    throw new AgentError("bad_response", 0, "The text is not Base64.");
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** A string's UTF-8 bytes in Base64. */
export function textToBase64(text: string): string {
  return bytesToBase64(new TextEncoder().encode(text));
}

/** Base64 of UTF-8 text back to the text; invalid sequences become U+FFFD. */
export function base64ToText(text: string): string {
  return new TextDecoder().decode(base64ToBytes(text));
}

/** A body given as text, bytes or nothing, as a `bodyBase64` value. */
export function bodyToBase64(body: string | Uint8Array | undefined): string {
  if (body === undefined) return "";
  return typeof body === "string" ? textToBase64(body) : bytesToBase64(body);
}

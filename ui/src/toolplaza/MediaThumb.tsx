import { useEffect, useState } from 'react';
import { localFileUrl } from '../features/workspace/workspaceModel';
import { invoke } from '../native/bridge';
import { isVideo } from './toolPlazaModel';

// Video frames already made in this window, by path.
const frames = new Map<string, string>();

/** A chosen file's thumbnail: the picture itself, a video's frame from the native side, or a placeholder. */
export function MediaThumb({ path }: { path: string }) {
  const video = isVideo(path);
  const [src, setSrc] = useState<string | null>(() => (video ? (frames.get(path) ?? null) : localFileUrl(path)));
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    setFailed(false);
    if (!video) {
      setSrc(localFileUrl(path));
      return;
    }
    const known = frames.get(path);
    if (known) {
      setSrc(known);
      return;
    }
    let alive = true;
    setSrc(null);
    invoke<string>('extract_video_thumbnail', { videoPath: path })
      .then((address) => {
        if (typeof address !== 'string' || !address) throw new Error('no thumbnail');
        frames.set(path, address);
        if (alive) setSrc(address);
      })
      .catch((e: unknown) => {
        console.debug('video thumbnail failed', e);
        if (alive) setFailed(true);
      });
    return () => {
      alive = false;
    };
  }, [path, video]);
  if (failed || !src)
    return (
      <span className="plaza-media-kind" data-testid="media-thumb-placeholder" aria-hidden="true">
        {video ? '▶' : '▣'}
      </span>
    );
  return <img className="plaza-media-thumb" data-testid="media-thumb" alt="" src={src} onError={() => setFailed(true)} />;
}

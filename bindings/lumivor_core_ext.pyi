from collections.abc import Sequence
from typing import Annotated

import numpy
from numpy.typing import NDArray


class TrainingMetrics:
    """Training metrics (optional fields)"""

    @property
    def n_samples(self) -> int | None:
        """Number of training samples (None if not available)"""

    @property
    def cluster_sizes(self) -> list[int] | None:
        """Cluster sizes (None if not available)"""

    @property
    def silhouette_score(self) -> float | None:
        """Silhouette score (None if not available)"""

    @property
    def inertia(self) -> float | None:
        """Inertia (None if not available)"""

class EmbeddingConfig:
    """Embedding configuration"""

    @property
    def model(self) -> str:
        """Embedding model ID"""

    @property
    def dtype(self) -> str:
        """Data type ('float32' or 'float64')"""

    @property
    def trust_remote_code(self) -> bool:
        """Whether to trust remote code"""

class ClusteringConfig:
    """Clustering configuration parameters"""

    @property
    def n_clusters(self) -> int:
        """Number of clusters"""

    @property
    def random_state(self) -> int:
        """Random state for reproducibility"""

    @property
    def max_iter(self) -> int:
        """Maximum iterations"""

    @property
    def n_init(self) -> int:
        """Number of initializations"""

    @property
    def algorithm(self) -> str:
        """Clustering algorithm"""

    @property
    def normalization(self) -> str:
        """Normalization strategy"""

class RoutingConfig:
    """Routing configuration parameters"""

    @property
    def cost_bias_min(self) -> float:
        """Minimum cost bias"""

    @property
    def cost_bias_max(self) -> float:
        """Maximum cost bias"""

class ModelFeatures:
    """Model configuration with error rates"""

    @property
    def model_id(self) -> str:
        """Full model ID (e.g., 'openai/gpt-4')"""

    @property
    def error_rates(self) -> list[float]:
        """Per-cluster error rates"""

    @property
    def cost_per_1m_input_tokens(self) -> float:
        """Cost per 1M input tokens"""

    @property
    def cost_per_1m_output_tokens(self) -> float:
        """Cost per 1M output tokens"""

    def provider(self) -> str:
        """Extract provider from model_id"""

    def model_name(self) -> str:
        """Extract model name from model_id"""

    def cost_per_1m_tokens(self) -> float:
        """Average cost per 1M tokens"""

class RouteResult32:
    """Routing result for float32 precision"""

    @property
    def selected_model(self) -> str:
        """Selected model ID"""

    @property
    def alternatives(self) -> list[str]:
        """List of alternative model IDs"""

    @property
    def cluster_id(self) -> int:
        """Assigned cluster ID"""

    @property
    def cluster_distance(self) -> float:
        """Distance to cluster center"""

    def __repr__(self) -> str: ...

class RouteResult64:
    """Routing result for float64 precision"""

    @property
    def selected_model(self) -> str:
        """Selected model ID"""

    @property
    def alternatives(self) -> list[str]:
        """List of alternative model IDs"""

    @property
    def cluster_id(self) -> int:
        """Assigned cluster ID"""

    @property
    def cluster_distance(self) -> float:
        """Distance to cluster center"""

    def __repr__(self) -> str: ...

class LumivorCheckpoint:
    """
    Serialized Lumivor model checkpoint containing cluster centers and model metadata
    """

    @staticmethod
    def from_json_file(path: str) -> LumivorCheckpoint:
        """
        Load checkpoint from JSON file

        Args:
            path: Path to JSON file

        Returns:
            LumivorCheckpoint instance
        """

    @staticmethod
    def from_json_string(json_str: str) -> LumivorCheckpoint:
        """Load checkpoint from JSON string"""

    @staticmethod
    def from_msgpack_file(path: str) -> LumivorCheckpoint:
        """Load checkpoint from MessagePack file"""

    @staticmethod
    def from_msgpack_bytes(data: bytes) -> LumivorCheckpoint:
        """Load checkpoint from MessagePack bytes"""

    def to_json_string(self) -> str:
        """Serialize checkpoint to JSON string"""

    def to_json_file(self, path: str) -> None:
        """Write checkpoint to JSON file"""

    def to_msgpack_bytes(self) -> bytes:
        """Serialize checkpoint to MessagePack bytes"""

    def to_msgpack_file(self, path: str) -> None:
        """Write checkpoint to MessagePack file"""

    def validate(self) -> None:
        """Validate checkpoint data integrity"""

    @property
    def version(self) -> str:
        """Checkpoint format version"""

    @property
    def cluster_centers(self) -> object:
        """Cluster centers as numpy array"""

    @property
    def models(self) -> list[ModelFeatures]:
        """List of model configurations"""

    @property
    def embedding(self) -> EmbeddingConfig:
        """Embedding configuration"""

    @property
    def clustering(self) -> ClusteringConfig:
        """Clustering configuration"""

    @property
    def routing(self) -> RoutingConfig:
        """Routing configuration"""

    @property
    def metrics(self) -> TrainingMetrics:
        """Training metrics (optional fields)"""

    @property
    def n_clusters(self) -> int:
        """Number of clusters (computed)"""

    @property
    def feature_dim(self) -> int:
        """Feature dimensionality (computed)"""

    @property
    def dtype(self) -> str:
        """Data type ('float32' or 'float64')"""

    @property
    def embedding_model(self) -> str:
        """Embedding model ID"""

    @property
    def random_state(self) -> int:
        """Random state"""

    @property
    def allow_trust_remote_code(self) -> bool:
        """Trust remote code flag"""

    @property
    def silhouette_score(self) -> float:
        """Silhouette score (-1.0 if not available)"""

class Lumivor32:
    """
    High-performance routing engine with float32 precision

    This class provides intelligent model selection based on prompt clustering.
    Use Lumivor32.from_checkpoint() to load a trained model.
    """

    @staticmethod
    def from_checkpoint(checkpoint: LumivorCheckpoint) -> Lumivor32:
        """
        Load engine from checkpoint

        Args:
            checkpoint: LumivorCheckpoint instance with float32 dtype

        Returns:
            Lumivor32 engine instance

        Raises:
            ValueError: If checkpoint dtype doesn't match float32
        """

    def route(self, embedding: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C')], cost_bias: float = 0.5, models: Sequence[str] = []) -> RouteResult32:
        """
        Route an embedding to the best model

        Args:
            embedding: 1D numpy array of float32
            cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)
            models: Optional list of model IDs to consider

        Returns:
            RouteResult32 with selected model and alternatives
        """

    def route_batch(self, embeddings: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C')], cost_bias: float = 0.5, models: Sequence[str] = []) -> list[RouteResult32]:
        """
        Batch route multiple embeddings

        Args:
            embeddings: 2D numpy array of float32, shape (n_samples, embedding_dim)
            cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)
            models: Optional list of model IDs to consider

        Returns:
            List of RouteResult32
        """

    def get_supported_models(self) -> list[str]:
        """Get list of all supported model IDs"""

    @property
    def n_clusters(self) -> int:
        """Number of clusters in the model"""

    @property
    def embedding_dim(self) -> int:
        """Expected embedding dimensionality"""

    @property
    def dtype(self) -> str:
        """Data type of the engine"""

class Lumivor64:
    """
    High-performance routing engine with float64 precision

    This class provides intelligent model selection based on prompt clustering.
    Use Lumivor64.from_checkpoint() to load a trained model.
    """

    @staticmethod
    def from_checkpoint(checkpoint: LumivorCheckpoint) -> Lumivor64:
        """
        Load engine from checkpoint

        Args:
            checkpoint: LumivorCheckpoint instance with float64 dtype

        Returns:
            Lumivor64 engine instance

        Raises:
            ValueError: If checkpoint dtype doesn't match float64
        """

    def route(self, embedding: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C')], cost_bias: float = 0.5, models: Sequence[str] = []) -> RouteResult64:
        """
        Route an embedding to the best model

        Args:
            embedding: 1D numpy array of float64
            cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)
            models: Optional list of model IDs to consider

        Returns:
            RouteResult64 with selected model and alternatives
        """

    def route_batch(self, embeddings: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C')], cost_bias: float = 0.5, models: Sequence[str] = []) -> list[RouteResult64]:
        """
        Batch route multiple embeddings

        Args:
            embeddings: 2D numpy array of float64, shape (n_samples, embedding_dim)
            cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)
            models: Optional list of model IDs to consider

        Returns:
            List of RouteResult64
        """

    def get_supported_models(self) -> list[str]:
        """Get list of all supported model IDs"""

    @property
    def n_clusters(self) -> int:
        """Number of clusters in the model"""

    @property
    def embedding_dim(self) -> int:
        """Expected embedding dimensionality"""

    @property
    def dtype(self) -> str:
        """Data type of the engine"""

def load_checkpoint(path: str) -> LumivorCheckpoint:
    """
    Load checkpoint from file (auto-detects format)

    Args:
        path: Path to checkpoint file (.json or .msgpack)

    Returns:
        LumivorCheckpoint instance
    """
